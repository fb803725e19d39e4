// Profile (INI) functions on Linux: Windows lookup and buffer rules over files that are read
// afresh on every call and rewritten atomically under an advisory lock.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/profile_internal.h"
#include "platform/profile_text.h"
#include "platform/replace_file.h"

namespace platform {
namespace {

using internal::EditKind;
using internal::ProfileEdit;
using internal::ProfileText;

// A writer whose target keeps being replaced while it waits for the lock gives up eventually.
constexpr int kMaxLockAttempts = 1000;

thread_local std::uint32_t lastError = 0;

void SetError(std::uint32_t error) {
  lastError = error;
}

std::uint32_t ErrorFromErrno(int error) {
  return error == ENOENT || error == ENOTDIR ? kErrorPathNotFound : kErrorAccessDenied;
}

// The path a profile name stands for: a name without '/' lives in the Windows directory.
std::string ProfilePath(std::string_view fileName) {
  if (fileName.find('/') == std::string_view::npos) {
    return ResolvePath(WindowsDirectory() + "/" + std::string(fileName));
  }
  return ResolvePath(fileName);
}

// A write replaces the file a symbolic link names, not the link.
std::string FollowLink(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char* target = ::realpath(path.c_str(), nullptr);
  if (target == nullptr) return path;
  std::string resolved(target);
  std::free(target);
  return resolved;
}

std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file's bytes; none (and ERROR_FILE_NOT_FOUND) when it is missing or unreadable.
std::optional<std::string> LoadProfile(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    SetError(kErrorFileNotFound);
    return std::nullopt;
  }
  std::optional<std::string> content = ReadWholeFile(ProfilePath(fileName));
  if (!content) SetError(kErrorFileNotFound);
  return content;
}

std::string_view DefaultText(const char* defaultValue) {
  std::string_view text = defaultValue != nullptr ? defaultValue : "";
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A single value: all of it and a NUL when it fits, else size - 1 characters and a NUL.
std::uint32_t CopyValue(std::string_view text, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  std::size_t count = text.size();
  if (count > size - 1) {
    count = size - 1;
    SetError(kErrorMoreData);
  }
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<std::uint32_t>(count);
}

// A list as name\0name\0\0. When it does not fit (an exact fit included, as on Windows) the
// first size - 2 characters are kept, cutting a name in the middle, and two NULs follow.
std::uint32_t CopyList(const std::vector<std::string_view>& names, char* buffer,
                       std::uint32_t size) {
  if (size == 0) return 0;
  std::string joined;
  for (std::string_view name : names) {
    joined.append(name);
    joined += '\0';
  }
  if (size < 2) {
    buffer[0] = '\0';
    if (!joined.empty()) SetError(kErrorMoreData);
    return 0;
  }
  if (joined.size() <= size - 2) {
    std::memcpy(buffer, joined.data(), joined.size());
    buffer[joined.size()] = '\0';
    if (joined.empty()) buffer[1] = '\0';
    return static_cast<std::uint32_t>(joined.size());
  }
  const std::uint32_t kept = size - 2;
  std::memcpy(buffer, joined.data(), kept);
  buffer[kept] = '\0';
  buffer[kept + 1] = '\0';
  SetError(kErrorMoreData);
  return kept;
}

// A missing file or section gives an empty list with only buffer[0] written.
std::uint32_t CopyNothing(char* buffer, std::uint32_t size) {
  if (size > 0) buffer[0] = '\0';
  return 0;
}

// The value or list head GetPrivateProfileIntA parses: the first name for a list.
std::string_view TextForInt(const ProfileText& text, const char* section, const char* key) {
  if (section == nullptr) {
    const auto names = text.sectionNames();
    return names.empty() ? std::string_view() : names.front();
  }
  const auto header = text.findSection(internal::TrimSpaces(section));
  if (!header) return std::string_view();
  if (key == nullptr) {
    const auto names = text.keyNames(*header);
    return names.empty() ? std::string_view() : names.front();
  }
  const auto found = text.findKey(*header, internal::TrimSpaces(key));
  if (!found) return std::string_view();
  return internal::Unquote(text.lines()[*found].value);
}

// Optional sign and decimal digits, wrapping modulo 2^32 as Windows does.
std::uint32_t ParseWrappingInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<std::uint32_t>(c - '0');
  }
  return negative ? 0u - value : value;
}

bool BreaksLines(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// The target opened and exclusively locked, still the file that the path names.
struct LockedTarget {
  int fd = -1;
  bool created = false;
  struct stat info {};
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Opens (creating when missing) and locks the target. Another writer may rename a new file
// over the path while this one waits for the lock; the lock then guards a file nobody reads,
// so the target is opened again.
bool OpenLocked(const std::string& path, LockedTarget* target) {
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    }
    if (fd < 0) return false;
    struct stat held;
    struct stat named;
    if (!LockExclusive(fd) || ::fstat(fd, &held) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (::stat(path.c_str(), &named) == 0 && SameFile(held, named)) {
      *target = LockedTarget{.fd = fd, .created = created, .info = held};
      return true;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return false;
}

// Writes the new content beside the target and renames it over; the target keeps its
// permission bits and, where allowed, its owner.
bool ReplaceContent(const std::string& path, const LockedTarget& target, std::string_view content) {
  internal::RemoveStaleTemporaries(path);
  internal::TemporaryFile temporary;
  if (!internal::CreateTemporaryBeside(path, target.info.st_mode, &temporary)) return false;
  // Only root may give the file back to another owner; for everyone else this is a no-op.
  (void)::fchown(temporary.fd, target.info.st_uid, target.info.st_gid);
  if (!internal::WriteAll(temporary.fd, content)) {
    const int saved = errno;
    internal::DiscardTemporary(&temporary);
    errno = saved;
    return false;
  }
  return internal::CommitTemporary(&temporary, path);
}

// Read, edit and replace the file under the lock, so that concurrent writers lose nothing.
int RewriteProfile(std::string_view fileName, const ProfileEdit& edit) {
  const std::string path = FollowLink(ProfilePath(fileName));
  if (!DirectoryExists(ParentDirectory(path))) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  LockedTarget target;
  if (!OpenLocked(path, &target)) {
    SetError(ErrorFromErrno(errno));
    return 0;
  }
  std::string content;
  bool written = internal::ReadAllFrom(target.fd, &content);
  if (written) {
    if (const std::optional<std::string> edited = internal::ApplyProfileEdit(content, edit)) {
      written = ReplaceContent(path, target, *edited);
    }
  }
  const int saved = errno;
  ::close(target.fd);  // releases the lock
  if (!written) {
    SetError(ErrorFromErrno(saved));
    return 0;
  }
  // Windows reports success on a new file with ERROR_FILE_NOT_FOUND left behind.
  if (target.created) SetError(kErrorFileNotFound);
  return 1;
}

}  // namespace

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* fileName) {
  SetError(0);
  if (size == 0) return 0;
  if (section == nullptr) return GetPrivateProfileSectionNamesA(buffer, size, fileName);
  const std::optional<std::string> content = LoadProfile(fileName);
  if (key == nullptr) {
    if (!content) return CopyNothing(buffer, size);
    const ProfileText text(*content);
    const auto header = text.findSection(internal::TrimSpaces(section));
    if (!header) return CopyNothing(buffer, size);
    return CopyList(text.keyNames(*header), buffer, size);
  }
  if (content) {
    const ProfileText text(*content);
    if (const auto header = text.findSection(internal::TrimSpaces(section))) {
      if (const auto found = text.findKey(*header, internal::TrimSpaces(key))) {
        return CopyValue(internal::Unquote(text.lines()[*found].value), buffer, size);
      }
    }
  }
  return CopyValue(DefaultText(defaultValue), buffer, size);
}

std::uint32_t GetPrivateProfileSectionNamesA(char* buffer, std::uint32_t size,
                                             const char* fileName) {
  SetError(0);
  if (size == 0) return 0;
  const std::optional<std::string> content = LoadProfile(fileName);
  if (!content) return CopyNothing(buffer, size);
  return CopyList(ProfileText(*content).sectionNames(), buffer, size);
}

std::uint32_t GetPrivateProfileIntA(const char* section, const char* key, std::int32_t defaultValue,
                                    const char* fileName) {
  SetError(0);
  const auto fallback = static_cast<std::uint32_t>(defaultValue);
  const std::optional<std::string> content = LoadProfile(fileName);
  if (!content) return fallback;
  const ProfileText text(*content);
  const std::string_view value = TextForInt(text, section, key);
  // An empty value counts as absent, like a missing key.
  if (value.empty()) return fallback;
  return ParseWrappingInteger(value);
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* fileName) {
  SetError(0);
  if (section == nullptr) {
    if (key == nullptr) return 1;  // Windows' "flush the cache": nothing is cached here
    SetError(kErrorFileNotFound);
    return 0;
  }
  if (fileName == nullptr || fileName[0] == '\0') {
    SetError(kErrorAccessDenied);
    return 0;
  }
  if (BreaksLines(section) || BreaksLines(key) || BreaksLines(value)) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  ProfileEdit edit{.section = internal::TrimSpaces(section)};
  if (key == nullptr) {
    edit.kind = EditKind::deleteSection;
  } else {
    edit.key = internal::TrimSpaces(key);
    if (value == nullptr) {
      edit.kind = EditKind::deleteKey;
    } else {
      edit.kind = EditKind::setValue;
      edit.value = value;
    }
  }
  return RewriteProfile(fileName, edit);
}

std::uint32_t ProfileLastError() {
  return lastError;
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fileName, std::uint32_t size) {
  if (size == 0) return std::string();
  const std::string sectionText(section);
  const std::string keyText(key);
  const std::string fileText(fileName);
  std::vector<char> buffer(size);
  const std::uint32_t length = GetPrivateProfileStringA(sectionText.c_str(), keyText.c_str(), "",
                                                        buffer.data(), size, fileText.c_str());
  return std::string(buffer.data(), length);
}

int WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                       std::string_view fileName) {
  return WritePrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(),
                                    std::string(value).c_str(), std::string(fileName).c_str());
}

bool ProfileSectionExists(std::string_view section, std::string_view fileName) {
  const std::string fileText(fileName);
  const std::optional<std::string> content = LoadProfile(fileText.c_str());
  return content && ProfileText(*content).findSection(internal::TrimSpaces(section)).has_value();
}

namespace internal {

int EnsureProfileSection(std::string_view section, std::string_view fileName) {
  const std::string sectionText(section);
  if (fileName.empty() || BreaksLines(sectionText.c_str())) return 0;
  return RewriteProfile(
      fileName, ProfileEdit{.kind = EditKind::ensureSection, .section = TrimSpaces(section)});
}

}  // namespace internal
}  // namespace platform
