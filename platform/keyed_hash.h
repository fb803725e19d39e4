// Keyed fast hashes of secrets that are random and long enough not to need a slow hash: the API's
// access tokens. BLAKE2b (libsodium's generichash) with a key of 32 bytes.
//
// A slow password hash (password_hash.h) makes guessing a short, human-chosen secret expensive.
// A token of 32 random bytes has no dictionary to guess from, so that cost buys nothing, while an
// Argon2id check on every API request would cost tens of milliseconds and 64 MiB of memory each:
// any client could keep the agent busy with wrong tokens. This hash costs a microsecond.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace platform {

inline constexpr std::size_t kHashKeySize = 32;
inline constexpr std::size_t kKeyedHashSize = 32;
using HashKey = std::array<unsigned char, kHashKeySize>;
using KeyedHash = std::array<unsigned char, kKeyedHashSize>;

// The hash of `secret` under `key`. False when the hashing library cannot be initialised.
[[nodiscard]] bool HashWithKey(const HashKey& key, std::string_view secret, KeyedHash* hash);
// True when the two hashes are equal; takes the same time wherever they differ.
[[nodiscard]] bool EqualHashes(const KeyedHash& a, const KeyedHash& b);

}  // namespace platform
