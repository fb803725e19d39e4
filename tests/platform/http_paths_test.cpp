// Tests of the HTTP server's path rules: request path decoding and refusals, case-insensitive
// lookup, confinement to the document tree and the template location rule.
#include "platform/http_paths.h"
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using platform::http::ParseRequestPath;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// One row per accepted request path: the decoded segments and whether the path ended in a slash.
TEST(HttpRequestPath, DecodesUsablePaths) {
  struct Case {
    const char* raw;
    std::vector<std::string> segments;
    bool trailingSlash;
  };
  // Empty segments from repeated slashes are dropped. Escapes are decoded per segment. Valid UTF-8
  // is accepted whether escaped or raw. Dots inside a name are kept, and "+" stays a literal
  // character. "/" gives no segments and trailingSlash false, while "/QDX/" gives trailingSlash
  // true.
  const Case cases[] = {
      {"/", {}, false},
      {"/QDX", {"QDX"}, false},
      {"/QDX/", {"QDX"}, true},
      {"//QDX//a.gif", {"QDX", "a.gif"}, false},
      {"/a%20b/c%41", {"a b", "cA"}, false},
      {"/caf%C3%A9/%E2%82%AC", {"caf\xC3\xA9", "\xE2\x82\xAC"}, false},
      {"/\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}, false},
      {"/a.b.c/x..y", {"a.b.c", "x..y"}, false},
      {"/a+b", {"a+b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto path = ParseRequestPath(c.raw);
    // Status 0 marks an accepted path; any other value is the HTTP status for the refusal.
    EXPECT_EQ(path.status, 0);
    EXPECT_EQ(path.segments, c.segments);
    EXPECT_EQ(path.trailingSlash, c.trailingSlash);
  }
}

TEST(HttpRequestPath, RefusesUnsafeForms) {
  struct Case {
    const char* raw;
    int status;
  };
  // 400 covers: forms that do not start with "/" ("*", an absolute URL, empty), "." or ".."
  // segments whether raw or escaped, escaped slashes and backslashes, raw backslashes, escaped
  // control bytes, malformed escapes, and invalid UTF-8 (overlong, surrogate, above range, cut
  // short), raw or escaped. A segment starting with "." that is not "." or ".." gives 404, so
  // hidden names look absent rather than forbidden.
  const Case cases[] = {
      {"", 400},
      {"QDX", 400},
      {"*", 400},
      {"http://host/x", 400},
      {"/..", 400},
      {"/a/../b", 400},
      {"/./a", 400},
      {"/a/.", 400},
      {"/.templates/x", 404},
      {"/a/.hidden", 404},
      {"/%2e%2e/x", 400},
      {"/%2E/x", 400},
      {"/a%2fb", 400},
      {"/a%2Fb", 400},
      {"/a%5cb", 400},
      {"/a%5Cb", 400},
      {"/a\\b", 400},
      {"/a%00b", 400},
      {"/a%0Db", 400},
      {"/a%7fb", 400},
      {"/a%", 400},
      {"/a%4", 400},
      {"/a%g0", 400},
      {"/a%u002e", 400},
      {"/%C0%AE", 400},        // overlong "."
      {"/%C1%81", 400},        // overlong "A"
      {"/%E0%80%AF", 400},     // overlong "/"
      {"/%F0%80%80%AF", 400},  // overlong "/"
      {"/%ED%A0%80", 400},     // surrogate
      {"/%F4%90%80%80", 400},  // above U+10FFFF
      {"/%F5%80%80%80", 400},
      {"/%FF", 400},
      {"/%80", 400},
      {"/%C3", 400},  // cut short
      {"/%E2%82", 400},
      {"/\xC0\xAE", 400},  // raw bytes are checked as well
      {"/%C3%28", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto path = ParseRequestPath(c.raw);
    EXPECT_EQ(path.status, c.status);
    // A refused path never carries segments, so a caller cannot go on with part of it.
    EXPECT_TRUE(path.segments.empty());
  }
}

TEST(HttpRequestPath, SplitTargetKeepsTheRawQuery) {
  // The split is at the first "?": the later "?" and the escape "%20" stay in the query undecoded.
  const auto parts = platform::http::SplitTarget("/QDX?LANG=EN&URL=a%20b?c");
  EXPECT_EQ(parts.path, "/QDX");
  EXPECT_EQ(parts.query, "LANG=EN&URL=a%20b?c");
  EXPECT_TRUE(parts.hasQuery);
  const auto none = platform::http::SplitTarget("/QDX");
  EXPECT_EQ(none.path, "/QDX");
  // Without a "?", hasQuery is false.
  EXPECT_FALSE(none.hasQuery);
}

class HttpFileLookup : public ::testing::Test {
 protected:
  // Builds HTML/QDX holding one 3-byte file, plus outside.txt beside HTML as a file that must
  // never be reached.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("HTML/QDX"));
    WriteFile(dir_.file("HTML/QDX/NVKDIAG.GIF"), "gif");
    WriteFile(dir_.file("outside.txt"), "out");
    // canonical resolves any links in the scratch path, so root_ can be compared with real paths
    // of the opened files.
    root_ = std::filesystem::canonical(dir_.file("HTML")).string();
  }
  ScratchDirectory dir_;
  std::string root_;
};

TEST_F(HttpFileLookup, ResolvesEachComponentWhateverItsCase) {
  using platform::ResolvePath;
  // Every component is matched without case, and an exact spelling resolves to itself.
  EXPECT_EQ(ResolvePath(dir_.file("html/Qdx/nvkdiag.gif")), dir_.file("HTML/QDX/NVKDIAG.GIF"));
  EXPECT_EQ(ResolvePath(dir_.file("HTML/QDX/NVKDIAG.GIF")), dir_.file("HTML/QDX/NVKDIAG.GIF"));
  // From the first component that matches nothing, the rest is kept as given.
  EXPECT_EQ(ResolvePath(dir_.file("html/none/Nvkdiag.gif")), dir_.file("HTML/none/Nvkdiag.gif"));
  // The trailing slash survives resolution.
  EXPECT_EQ(ResolvePath(dir_.file("html/qdx/")), dir_.file("HTML/QDX/"));
}

TEST_F(HttpFileLookup, OpensOnlyRegularFilesInsideTheRoot) {
  using platform::http::OpenFileInside;
  // link.txt is an absolute link out of the root, and inside.gif is a relative link that stays
  // inside.
  ASSERT_EQ(::symlink(dir_.file("outside.txt").c_str(), dir_.file("HTML/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("QDX/NVKDIAG.GIF", dir_.file("HTML/inside.gif").c_str()), 0);

  // The wrong-case path is resolved, and the size comes from the opened file: "gif" is 3 bytes.
  const auto found = OpenFileInside(root_, dir_.file("html/qdx/nvkdiag.gif"));
  ASSERT_TRUE(found.fd.valid());
  EXPECT_EQ(found.size, 3u);
  const auto linked = OpenFileInside(root_, dir_.file("HTML/inside.gif"));
  // A link whose target is inside the root is opened.
  EXPECT_TRUE(linked.fd.valid());

  // Refused in turn: a directory, a missing file, a file beside the root, an escape through "..",
  // a link leading out, an absolute system path, and "HTMLX", which shares the root's text prefix
  // but is another directory.
  for (const std::string& path :
       {dir_.file("HTML/QDX"), dir_.file("HTML/QDX/missing.gif"), dir_.file("outside.txt"),
        dir_.file("HTML/../outside.txt"), dir_.file("HTML/link.txt"), std::string("/etc/passwd"),
        dir_.file("HTMLX/x")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(OpenFileInside(root_, path).fd.valid());
  }
}

TEST_F(HttpFileLookup, OpensBeneathTheRootDescriptorOrLeavesItUndecided) {
  using platform::IdentifyFile;
  using platform::http::BeneathOutcome;
  using platform::http::OpenFileBeneath;
  // The links cover: a relative escape, an absolute link out, an absolute link that stays inside,
  // a relative link inside, and a link through /proc/self/root.
  ASSERT_EQ(::symlink("../outside.txt", dir_.file("HTML/up.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("outside.txt").c_str(), dir_.file("HTML/abs-out.txt").c_str()), 0);
  ASSERT_EQ(
      ::symlink(dir_.file("HTML/QDX/NVKDIAG.GIF").c_str(), dir_.file("HTML/abs-in.gif").c_str()),
      0);
  ASSERT_EQ(::symlink("QDX/NVKDIAG.GIF", dir_.file("HTML/inside.gif").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/root/etc/passwd", dir_.file("HTML/magic").c_str()), 0);
  // An O_PATH directory descriptor serves only as the base for the relative lookups below.
  const int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);

  struct Case {
    const char* relative;
    BeneathOutcome outcome;
  };
  // Anything the kernel will not confine is undecided, never opened: the caller checks the
  // real path instead (an absolute link that stays inside is then still served).
  const Case cases[] = {
      {"QDX/NVKDIAG.GIF", BeneathOutcome::kOpened},
      {"inside.gif", BeneathOutcome::kOpened},
      {"QDX/../QDX/NVKDIAG.GIF", BeneathOutcome::kOpened},
      {"qdx/nvkdiag.gif", BeneathOutcome::kMissing},
      {"QDX/NVKDIAG.GIF/x", BeneathOutcome::kMissing},
      {"QDX", BeneathOutcome::kNotRegular},
      {"../outside.txt", BeneathOutcome::kUndecided},
      {"QDX/../../outside.txt", BeneathOutcome::kUndecided},
      {"up.txt", BeneathOutcome::kUndecided},
      {"abs-out.txt", BeneathOutcome::kUndecided},
      {"abs-in.gif", BeneathOutcome::kUndecided},
      {"magic", BeneathOutcome::kUndecided},
      {"/etc/passwd", BeneathOutcome::kUndecided},
      {"", BeneathOutcome::kUndecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto opened = OpenFileBeneath(rootFd, c.relative);
    // A kUndecided where a definite outcome was expected means this kernel offers no openat2, so
    // the whole test is skipped rather than failed.
    if (opened.outcome == BeneathOutcome::kUndecided && c.outcome != BeneathOutcome::kUndecided) {
      GTEST_SKIP() << "no openat2 on this kernel";
    }
    EXPECT_EQ(opened.outcome, c.outcome);
    // Only kOpened carries a valid descriptor.
    EXPECT_EQ(opened.file.fd.valid(), c.outcome == BeneathOutcome::kOpened);
    if (!opened.file.fd) continue;
    EXPECT_EQ(opened.file.size, 3u);
    // The identity taken again through the same relative path must equal the one recorded at open.
    const std::optional<platform::FileIdentity> now = IdentifyFile(rootFd, c.relative);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, opened.identity);
  }

  // Any change of the content shows in the identity.
  const std::optional<platform::FileIdentity> before = IdentifyFile(rootFd, "QDX/NVKDIAG.GIF");
  ASSERT_TRUE(before.has_value());
  // "gif" and "GIF" are both 3 bytes, so the identity must change even though the size does not.
  WriteFile(dir_.file("HTML/QDX/NVKDIAG.GIF"), "GIF");
  const std::optional<platform::FileIdentity> after = IdentifyFile(rootFd, "QDX/NVKDIAG.GIF");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*before, *after);
  // A directory and a missing file give no identity.
  EXPECT_FALSE(IdentifyFile(rootFd, "QDX").has_value());
  EXPECT_FALSE(IdentifyFile(rootFd, "QDX/missing").has_value());
  ::close(rootFd);
}

TEST(HttpTemplatePath, MapsUnderTheDocumentDirectory) {
  using platform::http::TemplatePathFor;
  // The document directory is matched without case, but the result uses its own spelling and keeps
  // the tail as given, under ".templates".
  EXPECT_EQ(TemplatePathFor("/a/html", "/a/HTML/QDX/NVKQDXWA.HTM"),
            "/a/html/.templates/QDX/NVKQDXWA.HTM");
  // A trailing slash on the directory and a double slash in the file path make no difference.
  EXPECT_EQ(TemplatePathFor("/a/html/", "/a/html//QDX/x.htm"), "/a/html/.templates/QDX/x.htm");
  // Refused: a sibling sharing the text prefix, another tree, the directory itself, a ".." escape
  // and an empty directory.
  EXPECT_EQ(TemplatePathFor("/a/html", "/a/htmlx/QDX/x.htm"), std::nullopt);
  EXPECT_EQ(TemplatePathFor("/a/html", "/b/html/x.htm"), std::nullopt);
  EXPECT_EQ(TemplatePathFor("/a/html", "/a/html"), std::nullopt);
  EXPECT_EQ(TemplatePathFor("/a/html", "/a/html/QDX/../../x"), std::nullopt);
  EXPECT_EQ(TemplatePathFor("", "/a/html/x"), std::nullopt);
}

TEST(HttpContentType, ByExtensionInAnyCase) {
  using platform::http::ContentTypeForName;
  // Chosen by the last dot of the final name, in any case. ".cab" and a dot only in a directory
  // component give application/octet-stream.
  EXPECT_STREQ(ContentTypeForName("/a/NVKDIAG.GIF"), "image/gif");
  EXPECT_STREQ(ContentTypeForName("x.Htm"), "text/html; charset=utf-8");
  EXPECT_STREQ(ContentTypeForName("x.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(ContentTypeForName("x.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(ContentTypeForName("x.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(ContentTypeForName("x.png"), "image/png");
  EXPECT_STREQ(ContentTypeForName("x.ico"), "image/x-icon");
  EXPECT_STREQ(ContentTypeForName("x.TXT"), "text/plain; charset=utf-8");
  EXPECT_STREQ(ContentTypeForName("RuvAdo.cab"), "application/octet-stream");
  EXPECT_STREQ(ContentTypeForName("a.gif/noext"), "application/octet-stream");
}

}  // namespace
