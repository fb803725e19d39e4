// Profile (INI) functions on Linux: Windows lookup and buffer rules over files that are read
// afresh (or from a parse checked against the file on every call) and rewritten atomically
// under an advisory lock.
#include "platform/profile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file_identity_internal.h"
#include "platform/files.h"
#include "platform/profile_internal.h"
#include "platform/profile_text.h"
#include "platform/replace_file.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

using internal::EditKind;
using internal::ProfileEdit;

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

using internal::Nanoseconds;

std::int64_t ClockNanoseconds(clockid_t clock) {
  struct timespec now;
  ::clock_gettime(clock, &now);
  return Nanoseconds(now);
}

// The read cache. A parse is kept only for a file whose ctime and mtime were already older
// than the safety margin when the file was examined (the clock is read before the fstat), and
// it is used only while a stat of the path shows exactly the same version. Any later change to
// the file sets its ctime to the current time, which then differs from the cached ctime: the
// kernel stamps times from a clock with tick granularity (a few ms), so the margin only has to
// outlast one tick and small clock skews. On file systems with whole-second times (both
// nanosecond fields zero) the margin is 3 s. A realtime clock stepped by more than half the
// margin since an entry was filled (seen against the monotonic clock) drops the entry.
constexpr std::int64_t kSafetyMargin = 100'000'000;          // ns
constexpr std::int64_t kCoarseSafetyMargin = 3'000'000'000;  // ns
constexpr std::size_t kMaxCachedFiles = 32;
constexpr off_t kMaxCachedFileSize = 2 << 20;
constexpr std::size_t kMaxCachedBytes = 16 << 20;  // footprints of all entries together

struct CachedProfile {
  std::string path;
  FileIdentity version;
  std::int64_t clockOffset = 0;  // realtime - monotonic when filled
  std::uint64_t lastUse = 0;
  std::shared_ptr<const internal::IndexedProfile> parsed;
};

class ProfileCache {
 public:
  std::shared_ptr<const internal::IndexedProfile> find(std::string_view path,
                                                       const FileIdentity& version) {
    const std::int64_t offset = ClockOffset();
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      CachedProfile& entry = entries_[i];
      if (entry.path != path) continue;
      if (entry.version == version && std::llabs(offset - entry.clockOffset) < kSafetyMargin / 2) {
        entry.lastUse = ++uses_;
        return entry.parsed;
      }
      removeAt(i);
      return nullptr;
    }
    return nullptr;
  }

  void store(std::string_view path, const FileIdentity& version, std::int64_t clockOffset,
             std::shared_ptr<const internal::IndexedProfile> parsed) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].path == path) {
        removeAt(i);
        break;
      }
    }
    const std::size_t footprint = parsed->footprint();
    if (footprint > kMaxCachedBytes) return;
    while (!entries_.empty() &&
           (entries_.size() >= kMaxCachedFiles || bytes_ + footprint > kMaxCachedBytes)) {
      std::size_t oldest = 0;
      for (std::size_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i].lastUse < entries_[oldest].lastUse) oldest = i;
      }
      removeAt(oldest);
    }
    bytes_ += footprint;
    entries_.push_back(CachedProfile{.path = std::string(path),
                                     .version = version,
                                     .clockOffset = clockOffset,
                                     .lastUse = ++uses_,
                                     .parsed = std::move(parsed)});
  }

  void forget(std::string_view path) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].path == path) {
        removeAt(i);
        return;
      }
    }
  }

  static std::int64_t ClockOffset() {
    return ClockNanoseconds(CLOCK_REALTIME) - ClockNanoseconds(CLOCK_MONOTONIC);
  }

 private:
  void removeAt(std::size_t i) {
    bytes_ -= entries_[i].parsed->footprint();
    entries_[i] = std::move(entries_.back());
    entries_.pop_back();
  }

  std::mutex mutex_;
  std::vector<CachedProfile> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t uses_ = 0;
};

ProfileCache& Cache() {
  static ProfileCache cache;
  return cache;
}

// Local file systems, where stat() sees every change at once and times come from this
// machine's clock. A network file system may answer stat() from cached attributes and stamp
// times with another clock, so its files are always read afresh.
bool LocalFileSystem(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// True when a parse read after an fstat at `clockBefore` (realtime, read before the fstat) can
// be reused while the file keeps this version.
bool OldEnoughToCache(const FileIdentity& version, std::int64_t clockBefore) {
  const bool coarse = version.changedNs % 1000000000 == 0 && version.modifiedNs % 1000000000 == 0;
  const std::int64_t margin = coarse ? kCoarseSafetyMargin : kSafetyMargin;
  return version.size <= kMaxCachedFileSize && version.changedNs <= clockBefore - margin &&
         version.modifiedNs <= clockBefore - margin;
}

// The file's content for one read: a cached parse, or the bytes read afresh.
struct ProfileContent {
  std::shared_ptr<const internal::IndexedProfile> parsed;
  std::string bytes;

  std::optional<std::string_view> value(std::string_view section, std::string_view key) const {
    return parsed ? parsed->value(section, key) : internal::ScanValue(bytes, section, key);
  }
  std::vector<std::string_view> sectionNames() const {
    return parsed ? parsed->sectionNames() : internal::ScanSectionNames(bytes);
  }
  std::optional<std::vector<std::string_view>> keyNames(std::string_view section) const {
    return parsed ? parsed->keyNames(section) : internal::ScanKeyNames(bytes, section);
  }
  bool hasSection(std::string_view section) const {
    return parsed ? parsed->hasSection(section) : internal::ScanHasSection(bytes, section);
  }
};

// Opens `path`, reads it, and caches the parse when the file is old enough. False when the
// file cannot be opened or read.
bool LoadFromPath(const std::string& path, ProfileContent* content) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const std::int64_t clockBefore = ClockNanoseconds(CLOCK_REALTIME);
  const std::int64_t offset = ProfileCache::ClockOffset();
  struct stat info {};
  std::string bytes;
  const bool read = ::fstat(fd.get(), &info) == 0 &&
                    ReadToEnd(fd.get(), &bytes, S_ISREG(info.st_mode) ? info.st_size : 0);
  const FileIdentity version = internal::IdentityOf(info);
  const bool cacheable = read && S_ISREG(info.st_mode) && OldEnoughToCache(version, clockBefore) &&
                         LocalFileSystem(fd.get());
  if (!read) return false;
  if (cacheable) {
    auto parsed = std::make_shared<const internal::IndexedProfile>(std::move(bytes));
    Cache().store(path, version, offset, parsed);
    content->parsed = std::move(parsed);
  } else {
    content->bytes = std::move(bytes);
  }
  return true;
}

// The path a bare name reads: in the Windows directory, without creating it when the file is
// there already.
std::string BareNamePath(std::string_view fileName) {
  std::string path = SystemRoot() + "/windows/" + std::string(fileName);
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return path;
  return ProfilePath(fileName);
}

// The file's content; false (and ERROR_FILE_NOT_FOUND) when it is missing or unreadable. The
// exact path costs one stat when its parse is cached; only a missing exact path is resolved
// without regard to case.
bool LoadProfile(const char* fileName, ProfileContent* content) {
  if (fileName == nullptr || fileName[0] == '\0') {
    SetError(kErrorFileNotFound);
    return false;
  }
  const std::string_view name(fileName);
  const std::string given =
      name.find('/') == std::string_view::npos ? BareNamePath(name) : std::string(name);
  std::string path = given;
  struct stat info;
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists) {
    path = ResolvePath(given);
    exists = path != given && ::stat(path.c_str(), &info) == 0;
  }
  if (exists && S_ISREG(info.st_mode))
    content->parsed = Cache().find(path, internal::IdentityOf(info));
  const bool loaded = content->parsed != nullptr || LoadFromPath(path, content);
  if (!loaded) SetError(kErrorFileNotFound);
  return loaded;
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
std::string_view TextForInt(const ProfileContent& content, const char* section, const char* key) {
  if (section == nullptr) {
    const auto names = content.sectionNames();
    return names.empty() ? std::string_view() : names.front();
  }
  if (key == nullptr) {
    const auto names = content.keyNames(internal::TrimSpaces(section));
    return !names || names->empty() ? std::string_view() : names->front();
  }
  const auto value = content.value(internal::TrimSpaces(section), internal::TrimSpaces(key));
  return value ? internal::Unquote(*value) : std::string_view();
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
  UniqueFd fd;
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
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd && errno == EEXIST) continue;
      created = fd.valid();
    }
    if (!fd) return false;
    struct stat held;
    struct stat named;
    if (!LockExclusive(fd.get()) || ::fstat(fd.get(), &held) != 0) {
      const int saved = errno;
      fd.reset();
      errno = saved;
      return false;
    }
    if (::stat(path.c_str(), &named) == 0 && SameFile(held, named)) {
      *target = LockedTarget{.fd = std::move(fd), .created = created, .info = held};
      return true;
    }
  }
  errno = EAGAIN;
  return false;
}

// A dead writer's temporary is rare, and listing the directory on every write is costly: each
// target is swept on its first write in this process and then at most once a minute.
constexpr std::int64_t kSweepInterval = 60'000'000'000;  // ns
constexpr std::size_t kMaxSweptTargets = 64;

void SweepStaleTemporaries(const std::string& path) {
  static std::mutex mutex;
  static std::vector<std::pair<std::string, std::int64_t>> swept;  // target, last sweep
  const std::int64_t now = ClockNanoseconds(CLOCK_MONOTONIC);
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = std::find_if(swept.begin(), swept.end(),
                              [&](const auto& entry) { return entry.first == path; });
    if (found != swept.end()) {
      if (now - found->second < kSweepInterval) return;
      found->second = now;
    } else {
      if (swept.size() >= kMaxSweptTargets) swept.erase(swept.begin());
      swept.emplace_back(path, now);
    }
  }
  internal::RemoveStaleTemporaries(path);
}

// Writes the new content beside the target and renames it over; the target keeps its
// permission bits and, where allowed, its owner.
bool ReplaceContent(const std::string& path, const LockedTarget& target, std::string_view content) {
  SweepStaleTemporaries(path);
  internal::TemporaryFile temporary;
  if (!internal::CreateTemporaryBeside(path, target.info.st_mode, &temporary)) return false;
  // Only root may give the file back to another owner; for everyone else this is a no-op.
  (void)::fchown(temporary.fd.get(), target.info.st_uid, target.info.st_gid);
  if (!internal::WriteAll(temporary.fd.get(), content)) {
    const int saved = errno;
    internal::DiscardTemporary(&temporary);
    errno = saved;
    return false;
  }
  return internal::CommitTemporary(&temporary, path);
}

// The file a write replaces. An exact path naming a regular file costs one lstat (what both
// ResolvePath and FollowLink would have found); anything else takes the full resolution. Empty
// (and ERROR_PATH_NOT_FOUND) when the directory is missing.
std::string WriteTarget(std::string_view fileName) {
  if (fileName.find('/') != std::string_view::npos) {
    const std::string given(fileName);
    struct stat info;
    if (::lstat(given.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return given;
  }
  std::string path = FollowLink(ProfilePath(fileName));
  if (!DirectoryExists(ParentDirectory(path))) {
    SetError(kErrorPathNotFound);
    return std::string();
  }
  return path;
}

// Read, edit and replace the file under the lock, so that concurrent writers lose nothing.
int RewriteProfile(std::string_view fileName, const ProfileEdit& edit) {
  const std::string path = WriteTarget(fileName);
  if (path.empty()) return 0;
  LockedTarget target;
  if (!OpenLocked(path, &target)) {
    SetError(ErrorFromErrno(errno));
    return 0;
  }
  std::string content;
  bool written =
      ReadToEnd(target.fd.get(), &content, S_ISREG(target.info.st_mode) ? target.info.st_size : 0);
  // An edit that leaves the text as it is (a value that stands, a key already gone) replaces
  // nothing: the file keeps its inode and times, and its cached parse stays good.
  bool replacing = false;
  if (written) {
    if (const std::optional<std::string> edited = internal::ApplyProfileEdit(content, edit)) {
      replacing = true;
      written = ReplaceContent(path, target, *edited);
    }
  }
  const int saved = errno;
  if (replacing) Cache().forget(path);  // replaced: the entry could never match again
  target.fd.reset();                    // releases the lock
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
  ProfileContent content;
  const bool loaded = LoadProfile(fileName, &content);
  if (key == nullptr) {
    if (!loaded) return CopyNothing(buffer, size);
    const auto names = content.keyNames(internal::TrimSpaces(section));
    if (!names) return CopyNothing(buffer, size);
    return CopyList(*names, buffer, size);
  }
  if (loaded) {
    if (const auto value =
            content.value(internal::TrimSpaces(section), internal::TrimSpaces(key))) {
      return CopyValue(internal::Unquote(*value), buffer, size);
    }
  }
  return CopyValue(DefaultText(defaultValue), buffer, size);
}

std::uint32_t GetPrivateProfileSectionNamesA(char* buffer, std::uint32_t size,
                                             const char* fileName) {
  SetError(0);
  if (size == 0) return 0;
  ProfileContent content;
  if (!LoadProfile(fileName, &content)) return CopyNothing(buffer, size);
  return CopyList(content.sectionNames(), buffer, size);
}

std::uint32_t GetPrivateProfileIntA(const char* section, const char* key, std::int32_t defaultValue,
                                    const char* fileName) {
  SetError(0);
  const auto fallback = static_cast<std::uint32_t>(defaultValue);
  ProfileContent content;
  if (!LoadProfile(fileName, &content)) return fallback;
  const std::string_view value = TextForInt(content, section, key);
  // An empty value counts as absent, like a missing key.
  if (value.empty()) return fallback;
  return ParseWrappingInteger(value);
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* fileName) {
  SetError(0);
  if (section == nullptr) {
    // Windows' "flush the cache": writes are never held back here, nothing to do.
    if (key == nullptr) return 1;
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
  ProfileContent content;
  return LoadProfile(fileText.c_str(), &content) &&
         content.hasSection(internal::TrimSpaces(section));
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
