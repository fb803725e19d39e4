// Salted slow hashes of secrets (passwords, access tokens): Argon2id in its self-describing
// text form, so a stored hash carries its own salt and cost parameters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest hash text HashSecret returns, without a terminator.
inline constexpr std::size_t kMaxSecretHashLength = 127;

// The hash of `secret` with a fresh random salt, at the cost meant for interactive checks; empty
// when the hashing library cannot be initialised or the memory it needs is not available.
[[nodiscard]] std::string HashSecret(std::string_view secret);
// True when `hash` (as HashSecret made it) is the hash of `secret`. The comparison takes the same
// time wherever the two differ. A malformed hash matches nothing.
[[nodiscard]] bool VerifySecret(std::string_view hash, std::string_view secret);
// True when the hashing library can be used in this process.
[[nodiscard]] bool SecretHashingAvailable();

}  // namespace platform
