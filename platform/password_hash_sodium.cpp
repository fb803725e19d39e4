// Salted slow hashes through libsodium's crypto_pwhash_str (Argon2id).
#include <sodium.h>

#include "platform/password_hash.h"

namespace platform {

// The longest text crypto_pwhash_str writes, terminator included, fits the length the header
// promises.
static_assert(crypto_pwhash_STRBYTES <= kMaxSecretHashLength + 1);

bool SecretHashingAvailable() {
  return sodium_init() >= 0;
}

std::string HashSecret(std::string_view secret) {
  if (!SecretHashingAvailable()) return std::string();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::string();
  }
  // crypto_pwhash_str terminates hash, so this copies up to the NUL.
  return std::string(hash);
}

bool VerifySecret(std::string_view hash, std::string_view secret) {
  // A hash of crypto_pwhash_STRBYTES characters or more could not have come from HashSecret, so it
  // fails unread.
  if (!SecretHashingAvailable() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) {
    return false;
  }
  // The library reads the hash as a C string.
  const std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), secret.data(), secret.size()) == 0;
}

}  // namespace platform
