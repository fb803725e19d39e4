// The setup-password file: salted Argon2id hashes through libsodium.
#include "mgmtlib/password_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mgmtlib {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string FilePath(const std::string& directory) {
  std::string path = directory.empty() ? std::string("./") : directory;
  if (path.back() != '/') path += '/';
  return path + kPasswordFileName;
}

// The stored hash, or empty when there is none.
std::string ReadHash(const std::string& directory) {
  std::FILE* file = std::fopen(FilePath(directory).c_str(), "rb");
  if (file == nullptr) return std::string();
  char buffer[crypto_pwhash_STRBYTES + 2] = {};
  const std::size_t got = std::fread(buffer, 1, crypto_pwhash_STRBYTES, file);
  std::fclose(file);
  std::string hash(buffer, got);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.rfind("$argon2", 0) != 0) return std::string();
  return hash;
}

}  // namespace

bool IsValidPassword(std::string_view password) {
  if (password.empty() || password.size() > 8) return false;
  for (char c : password) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsPasswordSet(const std::string& directory) { return !ReadHash(directory).empty(); }

bool VerifyPassword(const std::string& directory, std::string_view typed) {
  if (sodium_init() < 0 || !IsValidPassword(typed)) return false;
  const std::string hash = ReadHash(directory);
  if (hash.empty()) return false;
  const std::string normal = Upper(typed);
  return crypto_pwhash_str_verify(hash.c_str(), normal.data(), normal.size()) == 0;
}

std::string SetPassword(const std::string& directory, std::string_view password) {
  if (!IsValidPassword(password)) {
    return "a password is 1 to 8 characters, letters A to Z and digits 0 to 9";
  }
  if (sodium_init() < 0) return "the hashing library cannot be initialised";
  const std::string normal = Upper(password);
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, normal.data(), normal.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return "not enough memory to hash the password";
  }
  const std::string path = FilePath(directory);
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot write ") + temporary + ": " + std::strerror(errno);
  const std::string line = std::string(hash) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + error;
  }
  return std::string();
}

std::string ClearPassword(const std::string& directory) {
  const std::string path = FilePath(directory);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return "cannot remove " + path + ": " + std::strerror(errno);
  }
  return std::string();
}

}  // namespace mgmtlib
