// Keyed hashes through libsodium's crypto_generichash (BLAKE2b).
#include <sodium.h>

#include "platform/keyed_hash.h"

namespace platform {

// Builds fail, rather than calls, when the header's key or hash size leaves the range
// crypto_generichash accepts.
static_assert(kHashKeySize >= crypto_generichash_KEYBYTES_MIN &&
              kHashKeySize <= crypto_generichash_KEYBYTES_MAX);
static_assert(kKeyedHashSize >= crypto_generichash_BYTES_MIN &&
              kKeyedHashSize <= crypto_generichash_BYTES_MAX);

bool HashWithKey(const HashKey& key, std::string_view secret, KeyedHash* hash) {
  // Negative only on failure; repeat calls after the first success return at once.
  if (sodium_init() < 0) return false;
  return crypto_generichash(hash->data(), hash->size(),
                            reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                            key.data(), key.size()) == 0;
}

bool EqualHashes(const KeyedHash& a, const KeyedHash& b) {
  // Compares all 32 bytes whatever differs.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
