// Files and names on Linux: case-insensitive path resolution and the small file operations.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ascii.h"
#include "platform/file_identity_internal.h"
#include "platform/replace_file.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Used by SystemRoot when NVKQDX_SYSTEM_ROOT is unset or empty.
constexpr std::string_view kDefaultSystemRoot = "/var/lib/nvkqdx";
// AbsolutePath gives an empty string when its normalised result is longer than this.
constexpr std::size_t kMaxAbsolutePath = 4095;

// Uses lstat, so a dangling symbolic link counts as existing and is not looked up again without
// regard to case.
bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The entry of `directory` equal to `name` without regard to ASCII case; the smallest one in
// byte order when several match, so the choice does not depend on the directory's order.
std::string FindWithoutCase(const std::string& directory, std::string_view name) {
  // An empty directory string stands for the current directory, as for the first component of a
  // relative path.
  DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
  // A directory that cannot be opened is treated as holding no match.
  if (listing == nullptr) return std::string();
  std::string found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view candidate(entry->d_name);
    if (!EqualsIgnoringCase(candidate, name)) continue;
    // Example: if README and ReadMe both match, README is kept because 'E' (0x45) sorts before 'e'
    // (0x65).
    if (found.empty() || candidate < found) found = candidate;
  }
  ::closedir(listing);
  return found;
}

// Follows links, unlike Exists, so every check built on it judges the link's target.
bool StatResolved(std::string_view path, struct stat* info) {
  return ::stat(ResolvePath(path).c_str(), info) == 0;
}

// Removes "." and resolves ".." lexically, as Windows does for full path names.
std::string NormaliseLexically(const std::string& absolute) {
  // Example: /a/./b/../c gives /a/c; a .. at the root is dropped, so /.. gives /.
  std::vector<std::string_view> kept;
  for (std::string_view component : SplitPathComponents(absolute)) {
    if (component == ".") continue;
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string result;
  for (std::string_view component : kept) {
    result += '/';
    result += component;
  }
  if (result.empty()) result = "/";
  // A trailing slash in the input is kept, except when the result is the root itself.
  if (absolute.size() > 1 && absolute.back() == '/' && result != "/") result += '/';
  return result;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  // An empty string tells AbsolutePath that the current directory is unknown.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

// Copies in 64 KiB chunks until read returns 0 at end of file; EINTR retries the read, and any
// other read or write error returns false.
bool CopyContent(int from, int to) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(from, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!internal::WriteAll(to, std::string_view(chunk, static_cast<std::size_t>(got)))) {
      return false;
    }
  }
}

}  // namespace

// Example: with /var/log/NOW.LOG on disk, /var/LOG/Now.Log resolves as follows: var exists, LOG is
// found as log, Now.Log is found as NOW.LOG, giving /var/log/NOW.LOG.
std::string ResolvePath(std::string_view path) {
  std::string given(path);
  // An existing exact spelling is returned at once, so directories are scanned only for a missing
  // path.
  if (given.empty() || Exists(given)) return given;

  // An absolute path starts resolving from /, a relative one from an empty prefix, which
  // FindWithoutCase reads as the current directory.
  std::string resolved = given.front() == '/' ? "/" : "";
  bool matching = true;  // once a component matches nothing, the rest cannot exist either
  const std::vector<std::string_view> components = SplitPathComponents(given);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view component = components[i];
    std::string next = resolved + std::string(component);
    // A component is scanned for only while earlier ones matched and its exact spelling is
    // missing; . and .. are copied as they are.
    if (matching && component != "." && component != ".." && !Exists(next)) {
      const std::string found = FindWithoutCase(resolved, component);
      // After the first miss, this and every later component keep the given spelling, so a new
      // file under a new directory gets its name as given.
      if (found.empty()) {
        matching = false;
      } else {
        next = resolved + found;
      }
    }
    resolved = next;
    // Components are joined with single slashes, so doubled slashes in the input collapse.
    if (i + 1 < components.size()) resolved += '/';
  }
  if (given.back() == '/' && !components.empty()) resolved += '/';
  return resolved;
}

bool FileExists(std::string_view path) {
  struct stat info;
  return StatResolved(path, &info) && S_ISREG(info.st_mode);
}

bool PathExists(std::string_view path) {
  struct stat info;
  return StatResolved(path, &info);
}

bool DirectoryExists(std::string_view path) {
  struct stat info;
  return StatResolved(path, &info) && S_ISDIR(info.st_mode);
}

int CopyFileOverwrite(std::string_view from, std::string_view to) {
  // The source is also opened through ResolvePath, so both names are found without regard to case.
  const UniqueFd source(OpenReadOnly(from));
  if (!source) return 0;
  struct stat sourceInfo;
  const std::string target = ResolvePath(to);
  struct stat targetInfo;
  // The mode comes from the existing target, else from the source, else 0644 when neither can be
  // stat'ed.
  mode_t mode = 0644;
  if (::stat(target.c_str(), &targetInfo) == 0) {
    mode = targetInfo.st_mode;
  } else if (::fstat(source.get(), &sourceInfo) == 0) {
    mode = sourceInfo.st_mode;
  }
  internal::TemporaryFile temporary;
  // The content goes to a temporary file beside the target; CommitTemporary runs only when
  // creating it and copying into it both succeeded, and a failed copy discards it.
  bool copied = internal::CreateTemporaryBeside(target, mode, &temporary);
  if (copied && !CopyContent(source.get(), temporary.fd.get())) {
    internal::DiscardTemporary(&temporary);
    copied = false;
  }
  return copied && internal::CommitTemporary(&temporary, target) ? 1 : 0;
}

int DeleteFileAt(std::string_view path) {
  // Returns 0 on any unlink failure, a missing file included, and leaves errno as unlink set it.
  return ::unlink(ResolvePath(path).c_str()) == 0 ? 1 : 0;
}

int MoveFileByCopy(std::string_view from, std::string_view to) {
  // The source is deleted only after the copy returned 1; a failed delete returns 0 even though
  // the target already holds the copy.
  if (CopyFileOverwrite(from, to) == 0) return 0;
  return DeleteFileAt(from);
}

std::optional<std::int64_t> LastWriteTime(std::string_view path) {
  struct stat info;
  if (!StatResolved(path, &info)) return std::nullopt;
  // Whole seconds only: the nanosecond part of st_mtim is dropped.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
  struct stat info;
  if (!StatResolved(path, &info)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::FILE* OpenFile(std::string_view path, const char* mode) {
  return std::fopen(ResolvePath(path).c_str(), mode);
}

int OpenReadOnly(std::string_view path) {
  // O_CLOEXEC keeps the descriptor out of programs this process runs.
  return ::open(ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

std::optional<std::string> ReadWholeFile(std::string_view path) {
  const UniqueFd fd(OpenReadOnly(path));
  if (!fd) return std::nullopt;
  struct stat info;
  // Only a regular file's size is used as a hint; other files are read through the growing
  // 4096-byte buffer.
  const std::uint64_t size =
      ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
  std::string content;
  if (!ReadToEnd(fd.get(), &content, size)) return std::nullopt;
  return content;
}

bool ReadToEnd(int fd, std::string* bytes, std::uint64_t sizeHint) {
  // One byte beyond the hint, so that a file of exactly that size ends with a short read.
  bytes->resize(sizeHint > 0 ? static_cast<std::size_t>(sizeHint) + 1 : 4096);
  std::size_t have = 0;
  for (;;) {
    // A full buffer doubles: with no hint, reading 10000 bytes grows it from 4096 to 8192 to
    // 16384.
    if (have == bytes->size()) bytes->resize(bytes->size() * 2);
    const ssize_t got = ::read(fd, bytes->data() + have, bytes->size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    // A regular file reads short only at its end: no second read to learn that.
    if (sizeHint > 0 && have < bytes->size()) break;
  }
  // Trims the buffer to the bytes actually read.
  bytes->resize(have);
  return true;
}

std::vector<std::string_view> SplitPathComponents(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The <= lets a last component with no trailing slash be taken: for "a/b", start reaches 2, find
  // fails, slash becomes 3, and "b" is pushed.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty pieces from leading or doubled slashes are skipped.
    if (slash > start) components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return components;
}

std::optional<FileIdentity> IdentifyFile(int dirFd, std::string_view name) {
  // The constant must equal AT_FDCWD, because callers pass it straight through to fstatat.
  static_assert(kCurrentDirectoryFd == AT_FDCWD);
  char text[PATH_MAX];
  // fstatat needs a NUL-terminated name; an empty name or one too long for the buffer gives none.
  if (name.empty() || name.size() >= sizeof text) return std::nullopt;
  name.copy(text, name.size());
  text[name.size()] = '\0';
  struct stat info;
  // Flag 0 follows links; a directory, device or FIFO at the name gives none.
  if (::fstatat(dirFd, text, &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return internal::IdentityOf(info);
}

bool WriteFileAtomically(std::string_view path, std::string_view content, unsigned mode) {
  const std::string target = ResolvePath(path);
  struct stat existing;
  // An existing file keeps its own st_mode; only a new file takes `mode`.
  const mode_t bits = ::stat(target.c_str(), &existing) == 0 ? existing.st_mode : mode;
  internal::TemporaryFile temporary;
  if (!internal::CreateTemporaryBeside(target, bits, &temporary)) return false;
  if (!internal::WriteAll(temporary.fd.get(), content)) {
    // errno is saved because the discard may change it, and callers read errno after a false
    // return.
    const int saved = errno;
    internal::DiscardTemporary(&temporary);
    errno = saved;
    return false;
  }
  return internal::CommitTemporary(&temporary, target);
}

int MakeDirectories(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  // Builds the path one component at a time from the root, or from the current directory, and
  // creates each level in turn.
  std::string partial = resolved.empty() || resolved.front() != '/' ? "" : "/";
  for (std::string_view component : SplitPathComponents(resolved)) {
    partial += component;
    // EEXIST is accepted at every level; the final stat then requires a directory, so an existing
    // regular file at the path gives 0.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return 0;
    partial += '/';
  }
  struct stat info;
  return ::stat(resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

bool MakePrivateDirectory(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  // MakeDirectories creates new levels with 0755 under the umask; only the last directory is
  // changed to 0700 below.
  if (MakeDirectories(resolved) != 1) return false;
  struct stat info;
  if (::stat(resolved.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // A root-owned directory is accepted as it is; one owned by any other user fails with EPERM.
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    errno = EPERM;
    return false;
  }
  // All 07777 bits are compared, so a 01700 directory, for example, is still changed to 0700.
  if ((info.st_mode & 07777) == 0700) return true;
  return ::chmod(resolved.c_str(), 0700) == 0;
}

int DirectoryWriteError(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  struct stat info;
  if (::stat(resolved.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // Creating a file needs write and search permission on the directory.
  if (::faccessat(AT_FDCWD, resolved.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

namespace {

// Why one file or directory is not safe to trust; empty when it is.
std::string UntrustedReason(const std::string& path, const struct stat& info) {
  // The owner must be root or the process's effective user; any other uid is named in the reason.
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  }
  // A group- or other-writable bit fails the check whoever the owner is.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " can be written by other users";
  }
  return std::string();
}

// Example: /opt/app/bin gives /opt/app, /bin gives /, and a bare name gives ".".
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string UntrustedFileReason(std::string_view path) {
  const std::string given = ResolvePath(path);
  struct stat info;
  // lstat first, so a missing name reports its own error before realpath runs.
  if (::lstat(given.c_str(), &info) != 0) return given + ": " + std::strerror(errno);
  char* target = ::realpath(given.c_str(), nullptr);
  if (target == nullptr) return given + ": " + std::strerror(errno);
  const std::string real(target);
  std::free(target);
  // Checks the directory holding the name as given, the file with links resolved, and the
  // directory holding that file; the first failing item's reason is returned.
  std::vector<std::string> checked = {ParentOf(given), real, ParentOf(real)};
  for (const std::string& item : checked) {
    struct stat itemInfo;
    // A stat failure on any item is itself a reason not to run the file.
    if (::stat(item.c_str(), &itemInfo) != 0) return item + ": " + std::strerror(errno);
    std::string reason = UntrustedReason(item, itemInfo);
    if (!reason.empty()) return reason;
  }
  return std::string();
}

void MakeNewFilesPrivate() {
  (void)::umask(077);  // the previous mask is of no further use
}

int SetCurrentDirectoryTo(std::string_view path) {
  // The path is resolved without regard to case before chdir.
  return ::chdir(ResolvePath(path).c_str()) == 0 ? 1 : 0;
}

std::string AbsolutePath(std::string_view path) {
  std::string absolute(path);
  // A relative path is joined to the current directory; a failed getcwd gives an empty result.
  if (absolute.empty() || absolute.front() != '/') {
    const std::string current = CurrentDirectory();
    if (current.empty()) return std::string();
    absolute = current + "/" + absolute;
  }
  // Lexical only: .. removes the previous name even when that name is a symbolic link.
  std::string normalised = NormaliseLexically(absolute);
  if (normalised.size() > kMaxAbsolutePath) return std::string();
  return normalised;
}

std::string OwnExecutablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length; an error
  // or an empty result gives an empty string.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string SystemRoot() {
  const char* configured = std::getenv("NVKQDX_SYSTEM_ROOT");
  std::string root(configured != nullptr && configured[0] != '\0' ? configured
                                                                  : kDefaultSystemRoot);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();  // "/windows", not "//windows"
  return root;
}

std::string WindowsDirectory() {
  const std::string directory = SystemRoot() + "/windows";
  (void)MakeDirectories(directory);  // a later open reports the failure where it matters
  return directory;
}

}  // namespace platform
