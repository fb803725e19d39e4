// Fuzz target: the server's URL-to-path rules over any request target.
//
// A request path that is accepted must decode to plain segments, and no mapped path may lead
// out of the document tree, whatever the case folding and symbolic links do.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/http_paths.h"

namespace {

// A small document tree with a file, a directory, and links inside and out.
const std::string& DocumentRoot() {
  static const std::string root = [] {
    namespace fs = std::filesystem;
    const std::string scratch = fuzzing::ScratchDirectory();
    const std::string tree = scratch + "tree";
    fs::create_directories(tree + "/QDX/Sub");
    fs::create_directories(scratch + "outside");
    fuzzing::WriteBytes(tree + "/QDX/OK.GIF", "GIF89a");
    fuzzing::WriteBytes(tree + "/Index.htm", "<html>");
    fuzzing::WriteBytes(scratch + "outside/secret", "secret");
    fs::create_symlink(scratch + "outside", tree + "/QDX/out");
    fs::create_symlink("../Index.htm", tree + "/QDX/in.htm");
    return fs::canonical(tree).string();
  }();
  return root;
}

bool Inside(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string& root = DocumentRoot();

  const platform::http::TargetParts parts = platform::http::SplitTarget(target);
  if (parts.hasQuery) {
    FUZZ_CHECK(parts.path.size() + 1 + parts.query.size() == target.size());
    FUZZ_CHECK(target[parts.path.size()] == '?');
    FUZZ_CHECK(parts.path.find('?') == std::string_view::npos);
  } else {
    FUZZ_CHECK(parts.path == target && parts.query.empty());
  }

  const platform::http::RequestPath request = platform::http::ParseRequestPath(parts.path);
  FUZZ_CHECK(request.status == 0 || request.status == 400 || request.status == 404);
  if (request.status != 0) return 0;
  FUZZ_CHECK(!parts.path.empty() && parts.path.front() == '/');

  std::string joined = root;
  for (const std::string& segment : request.segments) {
    FUZZ_CHECK(!segment.empty() && segment.front() != '.');
    for (char c : segment) {
      FUZZ_CHECK(c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 0x20);
    }
    joined += "/" + segment;
  }

  // Nothing the mapping opens or resolves lies outside the tree.
  // Case folding keeps the tree's prefix as it stands.
  FUZZ_CHECK(platform::ResolvePath(joined).rfind(root + "/", 0) == 0 || request.segments.empty());
  const platform::http::OpenedFile opened = platform::http::OpenFileInside(root, joined);
  if (opened.fd) {
    char link[64];
    char resolved[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", opened.fd.get());
    const ssize_t length = ::readlink(link, resolved, sizeof resolved - 1);
    FUZZ_CHECK(length > 0);
    FUZZ_CHECK(Inside(root, std::string(resolved, static_cast<std::size_t>(length))));
  }

  // A template always lies under the hidden template folder of the tree.
  const std::optional<std::string> templatePath = platform::http::TemplatePathFor(root, joined);
  if (templatePath) FUZZ_CHECK(templatePath->rfind(root + "/.templates", 0) == 0);
  platform::http::ContentTypeForName(joined);
  return 0;
}
