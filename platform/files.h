// Files and names: case-insensitive resolution of the paths the agent names, and the small file
// operations it uses (search, copy, delete, move, times, sizes, directories).
//
// Reproduced from Windows: names are found whatever their case ("Now.Log" finds NOW.LOG, "html"
// finds HTML). When the exact path is missing each component is looked up without regard to
// ASCII case; a component that matches nothing keeps the spelling given, so new files get the
// name as given. A move is a copy that overwrites, then deletion of the source only when the
// copy succeeded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The non-empty components of a path in order: "/a//b/" gives "a" and "b". They point into
// `path`.
std::vector<std::string_view> SplitPathComponents(std::string_view path);

// The path as it exists on disk, component by component without regard to case; components
// that match nothing are kept as given. A relative path is resolved against the current
// directory and stays relative.
std::string ResolvePath(std::string_view path);

// A regular file exists at the (resolved) path: what the callers' "is the file there" checks
// mean; a directory of that name does not count.
bool FileExists(std::string_view path);
// A file or a directory exists at the (resolved) path.
bool PathExists(std::string_view path);
bool DirectoryExists(std::string_view path);

// Copies `from` over `to` (created or truncated), replacing `to` atomically. Returns 1 on success.
[[nodiscard]] int CopyFileOverwrite(std::string_view from, std::string_view to);
// Deletes the file. Returns 1 on success, 0 when it did not exist or could not be removed.
[[nodiscard]] int DeleteFileAt(std::string_view path);
// Copy with overwrite, then delete the source only when the copy succeeded. Returns 1 on success.
[[nodiscard]] int MoveFileByCopy(std::string_view from, std::string_view to);

// Last-write time in seconds since 1970-01-01 UTC; none when the file is missing.
std::optional<std::int64_t> LastWriteTime(std::string_view path);
// Size in bytes; none when the file is missing.
std::optional<std::uint64_t> FileSize(std::string_view path);

// Opens the (resolved) path like std::fopen. Returns null on failure.
[[nodiscard]] std::FILE* OpenFile(std::string_view path, const char* mode);
// Opens the (resolved) path read-only and returns a descriptor, or -1.
[[nodiscard]] int OpenReadOnly(std::string_view path);
// Reads a whole file; none when it cannot be read.
std::optional<std::string> ReadWholeFile(std::string_view path);
// Reads `fd` from its current position to its end into `bytes`. `sizeHint` is the size an
// fstat gave (0 when unknown): a regular file of that size is then read with one call, since a
// regular file reads short only at its end. False (errno set, `bytes` unspecified) on an error.
[[nodiscard]] bool ReadToEnd(int fd, std::string* bytes, std::uint64_t sizeHint = 0);

// What identifies one version of a file without reading it: a write in place, a truncation, a
// rename over it or a permission change alters at least one field (any change moves its ctime,
// and a replacement is another inode).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file `name` names now (relative to the directory `dirFd`, or
// kCurrentDirectoryFd), links followed; none when there is no such regular file.
inline constexpr int kCurrentDirectoryFd = -100;
std::optional<FileIdentity> IdentifyFile(int dirFd, std::string_view name);

// Replaces (or creates) the file at `path` with `content` in one step: a reader sees the old or
// the new file, never a part. A new file gets exactly the permission bits `mode` (no umask); an
// existing one keeps its own. False (errno set) on failure, the old file then unchanged.
[[nodiscard]] bool WriteFileAtomically(std::string_view path, std::string_view content,
                                       unsigned mode);

// Creates the directory and its parents. Returns 1 on success or when it exists.
[[nodiscard]] int MakeDirectories(std::string_view path);
// Creates `path` (and its parents) as a directory only its owner may use (mode 0700), or gives an
// existing one that mode when this process owns it. False (errno set) when it cannot be made, is
// not a directory, or belongs to a user other than root and this process's own.
[[nodiscard]] bool MakePrivateDirectory(std::string_view path);

// 0 when this process may create files in the (resolved) directory `path`; otherwise the error
// number that says why not: ENOENT, ENOTDIR, EACCES, EROFS. Asked of the kernel's access rules
// (root passes every permission check but not a read-only mount); nothing is written.
[[nodiscard]] int DirectoryWriteError(std::string_view path);

// Why the program or library at `path` must not be run or loaded by this process; empty when it
// may. It may when the file (links followed) and the directories holding it and the link belong
// to root or this process's user and none of them can be written by its group or by others:
// otherwise another user could put code of theirs in its place.
std::string UntrustedFileReason(std::string_view path);

// Makes every file and directory this process creates from now on private to its owner (umask
// 077), whatever the umask it was started with.
void MakeNewFilesPrivate();

// Changes the process's current directory. Returns 1 on success.
[[nodiscard]] int SetCurrentDirectoryTo(std::string_view path);
// The absolute form of a path (no resolution of links), at most 4095 characters.
std::string AbsolutePath(std::string_view path);
// The path of the running executable (/proc/self/exe).
std::string OwnExecutablePath();

// The system directory (NVKQDX_SYSTEM_ROOT, default /var/lib/nvkqdx), without a trailing '/'.
std::string SystemRoot();
// The Windows directory: SystemRoot() + "/windows", created on first use.
std::string WindowsDirectory();

}  // namespace platform
