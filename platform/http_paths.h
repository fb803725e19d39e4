// The HTTP server's path rules: checking and decoding request paths, and finding files inside
// the document tree without regard to case and without leaving it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform::http {

// A request target's path, checked and decoded.
struct RequestPath {
  // 0 when the path may be used; otherwise the HTTP status to answer (400 malformed or
  // refused encoding, 404 for a segment that names a hidden entry).
  int status = 0;
  // The decoded segments, without empty ones; none begins with '.'.
  std::vector<std::string> segments;
  bool trailingSlash = false;
};

// Checks and decodes the path of a raw request target (the part before '?', as received).
// Refused: a path not starting with '/', backslashes, "%" not followed by two hex digits,
// encoded dots, slashes and backslashes (%2e %2f %5c in any case), NUL and other control
// characters, text that is not valid UTF-8 (overlong forms and surrogates included), and
// segments beginning with '.' ("." and ".." give 400, hidden names 404).
RequestPath ParseRequestPath(std::string_view rawPath);

// Splits a raw request target at the first '?': the path before it, the query after it.
struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};
TargetParts SplitTarget(std::string_view target);

// A regular file opened read-only, found without regard to case, whose real location (links
// followed, as the kernel resolved it when opening) is at or inside `realRoot` (itself a real
// path); fd -1 when it is missing, not a regular file, or outside the root.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
OpenedFile OpenFileInside(std::string_view realRoot, std::string_view path);

// Opening a relative path beneath a directory descriptor, confined by the kernel (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): no ".." or link, relative or absolute, leads out.
enum class BeneathOutcome {
  kOpened,      // a regular file inside the tree
  kMissing,     // nothing by that exact name (a case-insensitive lookup may still find it)
  kNotRegular,  // there, but not a regular file
  kUndecided,   // refused or unsupported (absolute link, magic link, old kernel, race): check by
                // the descriptor's real path instead
};
struct BeneathFile {
  BeneathOutcome outcome = BeneathOutcome::kUndecided;
  OpenedFile file;
  FileIdentity identity;
};
BeneathFile OpenFileBeneath(int rootFd, std::string_view relative);

// The template of a translated path: documentDirectory + "/.templates" + (translated relative
// to documentDirectory). Components are compared without regard to ASCII case; nothing when
// the translated path does not lie under the document directory or holds "." or "..".
std::optional<std::string> TemplatePathFor(std::string_view documentDirectory,
                                           std::string_view translatedPath);

// The content type served for a file name, by its extension (any case).
const char* ContentTypeForName(std::string_view name);

}  // namespace platform::http
