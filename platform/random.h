// Random bytes from the kernel's cryptographic source, for session tokens.
#pragma once

#include <cstddef>

namespace platform {

// Fills `buffer` with `size` unpredictable bytes (getrandom, waiting for the pool only at early
// boot). Returns 1, or 0 when the source failed; the buffer is then not to be used.
[[nodiscard]] int FillRandomBytes(void* buffer, std::size_t size);

}  // namespace platform
