// The setup-password file: salted slow hashes of the upper-cased password.
#include "mgmtlib/password_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
#include "platform/password_hash.h"
#include "platform/unique_fd.h"

namespace mgmtlib {
namespace {

// Works on a copy, so callers keep the text as typed; both hashing and verification go through
// here, so "abc1" and "ABC1" become the same input "ABC1".
std::string Upper(std::string_view text) {
  std::string out(text);
  platform::UpperCaseAscii(out);
  return out;
}

// An empty directory means the current one, and a slash is added only when missing, so "/opt/q"
// and "/opt/q/" both give "/opt/q/NvkMC.pwd".
std::string FilePath(const std::string& directory) {
  std::string path = directory.empty() ? std::string("./") : directory;
  if (path.back() != '/') path += '/';
  return path + kPasswordFileName;
}

// The stored hash, or empty when there is none.
std::string ReadHash(const std::string& directory) {
  // A missing or unreadable file is not an error here: it reads as "no password set".
  std::FILE* file = std::fopen(FilePath(directory).c_str(), "rb");
  if (file == nullptr) return std::string();
  char buffer[platform::kMaxSecretHashLength + 2] = {};
  // Reads at most one byte beyond the longest hash, which leaves room for the newline SetPassword
  // writes; anything longer is cut off.
  const std::size_t got = std::fread(buffer, 1, platform::kMaxSecretHashLength + 1, file);
  std::fclose(file);
  std::string hash(buffer, got);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // Only text starting with "$argon2" counts as a stored hash, so an empty or foreign file also
  // reads as no password.
  if (hash.rfind("$argon2", 0) != 0) return std::string();
  return hash;
}

}  // namespace

// Lower-case letters pass on purpose: the callers upper-case afterwards. An empty text or 9 or
// more characters fail.
bool IsValidPassword(std::string_view password) {
  if (password.empty() || password.size() > 8) return false;
  for (char c : password) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsPasswordSet(const std::string& directory) {
  return !ReadHash(directory).empty();
}

bool VerifyPassword(const std::string& directory, std::string_view typed) {
  // Rejected before the file is opened, so no hashing work is spent on input that can never match.
  if (!IsValidPassword(typed)) return false;
  const std::string hash = ReadHash(directory);
  if (hash.empty()) return false;
  return platform::VerifySecret(hash, Upper(typed));
}

std::string SetPassword(const std::string& directory, std::string_view password) {
  if (!IsValidPassword(password)) {
    return "a password is 1 to 8 characters, letters A to Z and digits 0 to 9";
  }
  if (!platform::SecretHashingAvailable()) return "the hashing library cannot be initialised";
  const std::string hash = platform::HashSecret(Upper(password));
  if (hash.empty()) return "not enough memory to hash the password";
  const std::string path = FilePath(directory);
  // A name no one else can have chosen, created exclusively with mode 0600: a link or file
  // planted at a fixed temporary name can neither redirect nor read the hash.
  std::string temporary = path + ".XXXXXX";
  // mkostemp fills in the XXXXXX inside `temporary` itself, so the later rename and unlink use the
  // name actually created.
  platform::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return "cannot write in " + directory + ": " + std::strerror(errno);
  const std::string line = hash + "\n";
  const bool written =
      ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Flushed before the rename, so the final name never points at a file whose content has not
  // reached the disk.
  const bool synced = written && ::fsync(fd.get()) == 0;
  const bool closed = fd.close() == 0;
  // The steps short-circuit: rename runs only after write, fsync and close all succeeded, so the
  // old file stays in place on any earlier failure.
  if (!written || !synced || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const std::string error = std::strerror(errno);
    (void)::unlink(temporary.c_str());  // nothing more to do when it is gone already
    return "cannot write " + path + ": " + error;
  }
  return std::string();
}

std::string ClearPassword(const std::string& directory) {
  const std::string path = FilePath(directory);
  // ENOENT counts as success, so clearing twice, or with no password set, is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return "cannot remove " + path + ": " + std::strerror(errno);
  }
  return std::string();
}

}  // namespace mgmtlib
