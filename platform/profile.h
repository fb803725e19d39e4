// Profile (INI) files with the Windows rules the exchange files rely on.
//
// Reproduced from Windows: section and key names match without regard to ASCII case; only
// spaces are trimmed from the name arguments; values are trimmed of blanks and lose one pair of
// matching outer quotes; a missing or empty value counts as absent for callers that test the
// returned length; results are cut to the caller's buffer with the Windows return values (n-1
// for a single value, min(total, n-2) for lists, cut in the middle of a name); a bare file name
// (no '/') resolves to the Windows directory; a write rewrites one line (or appends one) and
// keeps every other byte of the file as it was, with CR LF line ends on the lines it writes. A
// write of the value a key holds already (as a read finds it, before unquoting) leaves the file
// untouched: same inode, same times, same bytes.
//
// Beyond Windows: every write replaces the file atomically (a temporary file in the same
// directory, then rename) and writers are serialised across processes with an advisory lock on
// the file, so a concurrent reader sees either the old or the new content and no key is lost.
// Every path component is resolved without regard to case when the exact name is missing.
// Every call sees the file's current content. A settled file on a local file system (ext2-4,
// xfs, btrfs, f2fs, tmpfs, overlayfs), with both its ctime and mtime at least 100 ms old when it
// was read (3 s when its times are whole seconds), keeps its parse in a small
// per-process cache (32 files of up to 2 MiB, 16 MiB in all), checked on every call with one
// stat of the path: device, inode, size, and mtime and ctime to the nanosecond must all match.
// Any change to the file (a write in place, a truncation, a rename over it) stamps its ctime
// with the current time, later than the cached one by more than a clock tick, so a changed
// file never matches; younger files are read afresh on every call. A realtime clock step of
// more than 50 ms since an entry was filled drops it. A write that would put a CR or LF into
// the file through a section, key or value fails with error 87 (Windows writes them raw and
// breaks the file's structure). A write through a symbolic link replaces the file it names.
//
// Not reproduced: UTF-16 files (a UTF-16 byte-order mark is read as bytes, like any other text);
// win.ini for a null file name (treated as a missing file); sharing violations (readers never
// block, writers wait for each other); Windows' value wrap at 65536 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Windows error numbers the profile functions leave in ProfileLastError().
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorMoreData = 234;

// The value of `key` in `section` of `fileName`, or `defaultValue` (trailing spaces removed;
// null means "") when the file, section or key is missing. `section` null lists the section
// names, `key` null lists the key names of the section, each as name\0...\0\0 (a missing
// file or section gives 0 with only buffer[0] written). Returns the number of characters
// stored, not counting the terminating NUL(s). size 0 leaves `buffer` untouched and returns 0.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* fileName);

// The section names of `fileName` as name\0name\0\0, cut as Windows cuts them: the return is
// min(total, size - 2) (0 when size < 2). A missing file gives 0 with buffer[0] = 0.
std::uint32_t GetPrivateProfileSectionNamesA(char* buffer, std::uint32_t size,
                                             const char* fileName);

// The value parsed as a decimal integer (sign, digits, wrapping modulo 2^32); `defaultValue`
// when the file, section or key is missing or the value is empty; 0 when the value has no
// leading digits.
std::uint32_t GetPrivateProfileIntA(const char* section, const char* key, std::int32_t defaultValue,
                                    const char* fileName);

// Writes `value` under `key` of `section`, creating the file and the section as needed.
// `value` null deletes the key; `key` null deletes the section. Returns 1 on success, 0 on
// failure (ProfileLastError() tells why).
[[nodiscard]] int WritePrivateProfileStringA(const char* section, const char* key,
                                             const char* value, const char* fileName);

// The error number left by the last profile call on this thread (0 when it set none; a write
// that created the file succeeds with kErrorFileNotFound left behind, as on Windows).
std::uint32_t ProfileLastError();

// Convenience for callers that want the value as a text: at most size - 1 bytes, empty when
// absent. Same rules as GetPrivateProfileStringA with an empty default.
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fileName, std::uint32_t size = 512);

// Convenience: 1 on success.
[[nodiscard]] int WriteProfileString(std::string_view section, std::string_view key,
                                     std::string_view value, std::string_view fileName);

// True when `section` occurs in the file (used by the registry store: a key with no values).
bool ProfileSectionExists(std::string_view section, std::string_view fileName);

}  // namespace platform
