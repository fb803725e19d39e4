// The HTTP server's path rules: request path checks, case-insensitive lookup, confinement.
#include "platform/http_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/file_identity_internal.h"
#include "platform/utf8.h"

namespace platform::http {
namespace {

// Value of one hexadecimal digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RequestPath ParseRequestPath(std::string_view rawPath) {
  RequestPath result;
  // A target must start with /; an empty path or any other form is a 400.
  if (rawPath.empty() || rawPath.front() != '/') {
    result.status = 400;
    return result;
  }
  std::string decoded;
  decoded.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    const char c = rawPath[i];
    // A raw backslash is refused here; an encoded one is refused after decoding.
    if (c == '\\') {
      result.status = 400;
      return result;
    }
    if (c != '%') {
      decoded.push_back(c);
      continue;
    }
    // Both digits must exist and be hex, so "%4" at the end or "%zz" gives 400; the i + 2 bound
    // keeps the low-digit read in range.
    const int high = i + 2 < rawPath.size() ? HexValue(rawPath[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(rawPath[i + 2]) : -1;
    if (low < 0) {
      result.status = 400;
      return result;
    }
    // Example: %41 gives 'A' and i moves past both digits; %2e, %2F, %5c and %00 are refused.
    const char value = static_cast<char>(high * 16 + low);
    // Encoded dots, separators and NUL only ever serve to slip past path checks.
    if (value == '.' || value == '/' || value == '\\' || value == '\0') {
      result.status = 400;
      return result;
    }
    decoded.push_back(value);
    i += 2;
  }
  // Control characters and DEL are refused whether they arrived raw or encoded.
  for (const char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      result.status = 400;
      return result;
    }
  }
  // The decoded bytes must form valid UTF-8, so percent-encoding cannot produce malformed text.
  if (!IsValidUtf8(decoded)) {
    result.status = 400;
    return result;
  }
  for (std::string_view segment : SplitPathComponents(decoded)) {
    // Any segment starting with a dot is refused, with no segments returned: . and .. as a bad
    // request (400), other dot names as not found (404).
    if (segment.front() == '.') {
      result.status = (segment == "." || segment == "..") ? 400 : 404;
      result.segments.clear();
      return result;
    }
    result.segments.emplace_back(segment);
  }
  // A trailing slash is noted, but not for the bare root "/".
  result.trailingSlash = decoded.size() > 1 && decoded.back() == '/';
  return result;
}

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  // Only the first ? splits the target; later ones stay in the query, and an empty query after ?
  // still sets hasQuery.
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    parts.path = target;
  } else {
    parts.path = target.substr(0, mark);
    parts.query = target.substr(mark + 1);
    parts.hasQuery = true;
  }
  return parts;
}

namespace {

bool IsInside(std::string_view realRoot, std::string_view real) {
  std::string_view root = realRoot;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || real.empty() || real.front() != '/') return false;
  // A root of / holds every absolute path.
  if (root == "/") return true;
  // The match must end at a component boundary: under /srv/www, /srv/www/a.html is inside but
  // /srv/www2/a.html is not.
  return real.substr(0, root.size()) == root &&
         (real.size() == root.size() || real[root.size()] == '/');
}

// Where the kernel found the open file. Checking the descriptor rather than the name leaves no
// window for a link to be swapped in between the check and the open.
std::optional<std::string> DescriptorPath(int fd, const std::string& openedName) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link, buffer, sizeof buffer);
  // A length that fills the whole buffer may be cut short, so it is not used.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer) {
    return std::string(buffer, static_cast<std::size_t>(length));
  }
  // Without /proc, fall back to resolving the name.
  if (::realpath(openedName.c_str(), buffer) != nullptr) return std::string(buffer);
  return std::nullopt;
}

int OpenForReading(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

OpenedFile OpenFileInside(std::string_view realRoot, std::string_view path) {
  OpenedFile result;
  std::string name(path);
  // The given spelling is tried first; only ENOENT or ENOTDIR falls back to ResolvePath, and the
  // file is reopened only when that spells the path differently.
  UniqueFd fd(OpenForReading(name));
  if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
    std::string found = ResolvePath(path);
    if (found != name) {
      name = std::move(found);
      fd.reset(OpenForReading(name));
    }
  }
  // A file that still cannot be opened gives an empty result.
  if (!fd) return result;
  struct stat info;
  // Only regular files pass; for directories, FIFOs and devices the real path is never looked up,
  // and the result stays empty.
  const std::optional<std::string> real = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)
                                              ? DescriptorPath(fd.get(), name)
                                              : std::nullopt;
  // Confinement is judged on the opened file's real path, so a link leading out of realRoot is
  // refused even when its name lies inside.
  if (!real || !IsInside(realRoot, *real)) return result;
  result.fd = std::move(fd);
  // The size comes from the same fstat as the type check, so it describes the descriptor returned.
  result.size = static_cast<std::uint64_t>(info.st_size);
  return result;
}

namespace {

// Cleared once the kernel says it has no openat2, so that older kernels pay for the try once.
std::atomic<bool> openat2Available{true};

}  // namespace

BeneathFile OpenFileBeneath(int rootFd, std::string_view relative) {
  BeneathFile result;
  // Without any system call, a negative root, an empty or absolute path, or an openat2 already
  // found missing gives an undecided result.
  if (rootFd < 0 || relative.empty() || relative.front() == '/' ||
      !openat2Available.load(std::memory_order_relaxed)) {
    return result;
  }
  char name[PATH_MAX];
  // An embedded NUL would cut the name short for the kernel, so it is refused, as is a name too
  // long for the buffer.
  if (relative.size() >= sizeof name || relative.find('\0') != std::string_view::npos) {
    return result;
  }
  relative.copy(name, relative.size());
  name[relative.size()] = '\0';
  open_how how{};
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // RESOLVE_BENEATH makes the kernel fail any lookup that would leave rootFd, whether through ..,
  // an absolute link or otherwise; RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int opened;
  do {
    // openat2 is called through syscall with the size of open_how; EINTR retries.
    opened = static_cast<int>(::syscall(SYS_openat2, rootFd, name, &how, sizeof how));
  } while (opened < 0 && errno == EINTR);
  UniqueFd fd(opened);
  if (!fd) {
    // ENOSYS marks openat2 as missing for every later call from any thread.
    if (errno == ENOSYS) openat2Available.store(false, std::memory_order_relaxed);
    // Only ENOENT and ENOTDIR are taken as a sure answer that the file is absent.
    if (errno == ENOENT || errno == ENOTDIR) result.outcome = BeneathOutcome::kMissing;
    return result;  // EXDEV, ELOOP, EAGAIN, EPERM, ENOSYS...: undecided
  }
  struct stat info;
  // A failed fstat counts as a non-regular file; the descriptor closes when fd goes out of scope.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    result.outcome = BeneathOutcome::kNotRegular;
    return result;
  }
  result.outcome = BeneathOutcome::kOpened;
  result.file.fd = std::move(fd);
  result.file.size = static_cast<std::uint64_t>(info.st_size);
  // The identity comes from the same stat and has the form IdentifyFile gives, so the two can be
  // compared.
  result.identity = internal::IdentityOf(info);
  return result;
}

std::optional<std::string> TemplatePathFor(std::string_view documentDirectory,
                                           std::string_view translatedPath) {
  const std::vector<std::string_view> root = SplitPathComponents(documentDirectory);
  const std::vector<std::string_view> target = SplitPathComponents(translatedPath);
  const bool rootAbsolute = !documentDirectory.empty() && documentDirectory.front() == '/';
  const bool targetAbsolute = !translatedPath.empty() && translatedPath.front() == '/';
  // Refuses an empty root, an absolute path mixed with a relative one, and a target that is not
  // strictly below the root.
  if (root.empty() || rootAbsolute != targetAbsolute || target.size() <= root.size()) {
    return std::nullopt;
  }
  for (std::string_view part : target) {
    // . and .. are refused anywhere in the target, since they could lead out of the root.
    if (part == "." || part == "..") return std::nullopt;
  }
  for (std::size_t i = 0; i < root.size(); ++i) {
    // Root components are compared without regard to case, as paths resolve; the components after
    // them are copied as given.
    if (!EqualsIgnoringCase(root[i], target[i])) return std::nullopt;
  }
  // Example: root /srv/www with target /srv/WWW/docs/a.html gives /srv/www/.templates/docs/a.html,
  // keeping the root's own spelling.
  std::string result(documentDirectory);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  result += "/.templates";
  for (std::size_t i = root.size(); i < target.size(); ++i) {
    result.push_back('/');
    result += target[i];
  }
  return result;
}

const char* ContentTypeForName(std::string_view name) {
  struct Entry {
    const char* extension;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
  };
  // Only the last component's extension counts: /a.b/readme has none and gets the default type.
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or one ending in a dot, gets application/octet-stream; matching ignores
  // case, so PAGE.HTM is served as HTML.
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const Entry& entry : kTypes) {
      if (EqualsIgnoringCase(extension, entry.extension)) return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::http
