// Tests of the embedded HTTP server layer through real HTTP on 127.0.0.1 with a kernel-chosen
// port: static files, the extension's request record and support codes, templates, refusal of
// unsafe and oversized requests, threads and shutdown.
#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server_tags.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

namespace {

using http_test::Get;
using http_test::Reply;
using http_test::Request;
using platform::EXTENSION_CONTROL_BLOCK;
using platform::ServerHandle;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// GIF bytes with NUL, high bytes and CR LF inside, to catch any text handling.
constexpr char kGifBytes[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01"
    "\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\r\n\x00;";
// sizeof counts the terminating NUL, hence the 1 subtracted. Giving the length keeps the embedded
// NULs in the string.
const std::string kGif(kGifBytes, sizeof kGifBytes - 1);

// What the extension saw of the latest request.
struct SeenRequest {
  // Copies of the block's strings. parameters is empty when the support call gave a null pointer,
  // so "no parameters" differs from an empty string.
  std::string method, query, pathInfo, translated, contentType;
  std::optional<std::string> parameters;
  // Counts entries into the extension, so tests can show that a request never reached it.
  int calls = 0;
};

// Requests run on server threads while the test reads from its own thread, so seen is only touched
// under this mutex.
std::mutex seenMutex;
SeenRequest seen;
// Atomic because the callbacks run on server threads.
std::atomic<int> versionCalls{0};
std::atomic<int> terminateCalls{0};
// Replaces the default behaviour of the request entry for one test.
std::function<void(EXTENSION_CONTROL_BLOCK*)> requestBehaviour;

// Each support call needs a size pointer, so a throwaway is passed. The casts only fit the
// callback's non-const parameters. The result is returned as is: the tests treat 1 as done and 0
// as refused.
int CallSupport(EXTENSION_CONTROL_BLOCK* block, std::uint32_t code, const void* buffer,
                const void* data) {
  std::uint32_t size = 0;
  return block->ServerSupportFunction(block->ConnID, code, const_cast<void*>(buffer), &size,
                                      const_cast<void*>(data));
}

int TagA(std::uintptr_t context, platform::TagEmitFn emit) {
  // The "%%" here comes out as "%" in the page, and the lone "%c" stays.
  emit(context, "a%%b%c");
  return 1;
}
int TagServerInside(std::uintptr_t context, platform::TagEmitFn emit) {
  // Emits one server tag and one of the caller's tags; the page test expects only the server tag
  // to be expanded.
  emit(context, "[<!.StringSystemName>|<!.TagA>]");
  return 1;
}
// Emits nothing, so its place in the page shows as "()".
int TagSilent(std::uintptr_t, platform::TagEmitFn) {
  return 1;
}
int TagParameters(std::uintptr_t context, platform::TagEmitFn emit) {
  // Reads the value HandleRequest stored for the same request before it sent the template.
  std::lock_guard<std::mutex> lock(seenMutex);
  emit(context, seen.parameters ? seen.parameters->c_str() : "(none)");
  return 1;
}

// A null entry ends the table. "<!.taga>" stays in the page, so names match only with their case.
const platform::TagTableEntry kTags[] = {
    {"TagA", &TagA},           {"TagServerInside", &TagServerInside},
    {"TagSilent", &TagSilent}, {"TagParameters", &TagParameters},
    {nullptr, nullptr},
};

// Reset in SetUp and expected to run exactly once, at registration.
int ReportVersion(platform::HSE_VERSION_INFO* version) {
  ++versionCalls;
  version->dwExtensionVersion = 1;
  std::strcpy(version->lpszExtensionDesc, "QDX");
  return 1;
}

// Counts terminations, so the shutdown tests can show when and how often it runs.
int Release(std::uint32_t) {
  ++terminateCalls;
  return 1;
}

// Like the agent: GIF images go back unchanged, anything else is a page.
int HandleRequest(EXTENSION_CONTROL_BLOCK* block) {
  {
    // Recorded before any reply is sent, so the record is complete once the client has its answer.
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.method = block->lpszMethod;
    seen.query = block->lpszQueryString;
    seen.pathInfo = block->lpszPathInfo;
    seen.translated = block->lpszPathTranslated;
    seen.contentType = block->lpszContentType;
    const char* parameters = nullptr;
    // The code writes a const char* through data, and null when the request has no parameters.
    CallSupport(block, platform::HSE_REQ_GET_PARAMETERS, nullptr, &parameters);
    seen.parameters = parameters ? std::optional<std::string>(parameters) : std::nullopt;
    ++seen.calls;
  }
  // A test's own behaviour replaces the default reply completely.
  if (requestBehaviour) {
    requestBehaviour(block);
    return 1;
  }
  const std::string_view info(block->lpszPathInfo);
  // The suffix view points into the NUL-terminated lpszPathInfo, so strcasecmp stops at the real
  // end of the string. "/x.GIF" counts as a GIF.
  const bool gif = info.size() > 4 && strcasecmp(info.substr(info.size() - 4).data(), ".gif") == 0;
  // GIFs are sent unchanged from the translated path. Anything else is sent as a template with
  // kTags.
  CallSupport(block, gif ? platform::HSE_REQ_SEND_URL_UNCHANGED : platform::HSE_REQ_SEND_TEMPLATE,
              gif ? nullptr : kTags, block->lpszPathTranslated);
  return 1;
}

std::string HostName() {
  // gethostname need not terminate a truncated name; the zeroed buffer and the size minus one keep
  // a final NUL.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NVKQDX_LISTEN", "127.0.0.1:0", 1);
    // These globals outlive each test, so they are reset before the server can call into them.
    versionCalls = 0;
    terminateCalls = 0;
    requestBehaviour = nullptr;
    seen = SeenRequest{};
    // Fills library_ with the server's entry points; 1 means success.
    ASSERT_EQ(platform::LoadServerLibrary(&library_), 1);

    // On disk the tree is "HTML" while the records say "html", as the agent's do.
    std::filesystem::create_directories(root_.file("HTML/QDX"));
    // Templates live under ".templates", in a tree that mirrors the page paths.
    std::filesystem::create_directories(root_.file("HTML/.templates/QDX"));
    std::filesystem::create_directories(root_.file("HTML/images"));
    WriteFile(root_.file("HTML/images/Logo.gif"), kGif);
    WriteFile(root_.file("HTML/QDX/NVKDIAG.GIF"), kGif);
    // The template mixes: known tags, a tag that emits a server tag, an unknown tag, literal
    // percent signs, a silent tag, a lower-case tag name and an unterminated tag.
    WriteFile(root_.file("HTML/.templates/QDX/NVKQDXWA.HTM"),
              "<p><!.TagA>|<!.TagServerInside>|<!.Unknown>|100%% 5%d|(<!.TagSilent>)|<!.taga>|"
              "<!.TagA </p>");
    WriteFile(root_.file("HTML/.templates/QDX/Params.htm"), "<!.TagParameters>");
    // secret.txt lies beside the document tree; tests check that its content never appears in a
    // reply.
    WriteFile(root_.file("secret.txt"), "SECRET");

    platform::ServerStartupRecord startup{};
    startup.recordSize = sizeof startup;
    startup.mode = 2;
    // Lower-case "html" is given while the disk has "HTML".
    std::strcpy(startup.documentDirectory, documentDirectory().c_str());
    // Startup returns 0 on success and sets a non-zero handle.
    ASSERT_EQ(library_.VOXAStartupHTTPServer(&startup, &handle_), 0);
    ASSERT_NE(handle_, 0u);
    port_ = platform::ServerListeningPort(handle_);
    ASSERT_GT(port_, 0);

    platform::ExtensionRecord extension{};
    extension.recordSize = 1084;
    std::strcpy(extension.urlRoot, "/QDX");
    std::strcpy(extension.pageDirectory, pageDirectory().c_str());
    extension.versionCallback = &ReportVersion;
    extension.requestEntry = &HandleRequest;
    extension.terminationCallback = &Release;
    ASSERT_EQ(library_.VOXASetIsapiStackSize(handle_, 16384), 0);
    // Registration runs ReportVersion, which the version test counts.
    ASSERT_EQ(library_.VOXARegisterIsapiExtension(handle_, &extension), 0);
  }

  // Tests that shut the server down themselves set handle_ to 0, so it is not shut down twice.
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_EQ(library_.VOXAShutdownHTTPServer(handle_), 0);
    }
    // Clears any lambda that captured this test's locals before they go out of scope.
    requestBehaviour = nullptr;
  }

  std::string documentDirectory() const { return root_.file("html"); }
  std::string pageDirectory() const { return root_.file("HTML/QDX"); }

  // Returns a copy, so no caller holds the lock while comparing.
  SeenRequest lastSeen() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen;
  }

  ScratchDirectory root_;
  platform::ServerLibrary library_{};
  // 0 means no server is running.
  ServerHandle handle_ = 0;
  int port_ = 0;
};

TEST_F(HttpServerTest, ServesStaticFilesByteForByteWhateverTheCase) {
  // Three spellings of one file; a query makes no difference for static files.
  for (const char* target : {"/images/Logo.gif", "/IMAGES/LOGO.GIF", "/images/logo.gif?x=1"}) {
    SCOPED_TRACE(target);
    const Reply reply = Get(port_, target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "image/gif");
    EXPECT_EQ(reply.body, kGif);
  }
  // No call was counted, so static files never pass through the extension.
  EXPECT_EQ(lastSeen().calls, 0);
}

TEST_F(HttpServerTest, HeadGivesTheLengthWithoutTheBody) {
  const Reply reply = Request(port_, "HEAD", "/images/Logo.gif");
  EXPECT_EQ(reply.status, 200);
  // The length equals the file's size even though no body follows.
  EXPECT_EQ(reply.header("content-length"), std::to_string(kGif.size()));
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(HttpServerTest, DirectoriesAndMissingFilesAreNotFound) {
  // Directories are never listed. "/QDXnot" only shares its first letters with the extension root,
  // so it is looked up as a static path.
  for (const char* target : {"/", "/images", "/images/", "/images/none.gif", "/QDXnot/x.gif"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(port_, target).status, 404);
  }
  EXPECT_EQ(lastSeen().calls, 0);
}

TEST_F(HttpServerTest, VersionCallbackRunsOnceAtRegistration) {
  // Reset in SetUp before registration, so 1 means exactly one call.
  EXPECT_EQ(versionCalls, 1);
}

TEST_F(HttpServerTest, RequestRecordFollowsTheUrlMapping) {
  struct Case {
    const char* target;
    const char* query;
    const char* pathInfo;
    std::string translatedTail;
  };
  // The root matches in any case, with or without a slash; in both forms pathInfo is empty and the
  // translated path names NVKQDXWA.HTM. The query passes raw. pathInfo is decoded ("dir%20x"
  // becomes "dir x") and keeps its case. The translated path is the page directory plus pathInfo.
  const Case cases[] = {
      {"/QDX", "", "", "/NVKQDXWA.HTM"},
      {"/qdx?LC", "LC", "", "/NVKQDXWA.HTM"},
      {"/QDX/", "", "", "/NVKQDXWA.HTM"},
      {"/Qdx/nvkdiag.gif", "", "/nvkdiag.gif", "/nvkdiag.gif"},
      {"/QDX/CRMenu.htm?LANG=EN&URL=a%20b", "LANG=EN&URL=a%20b", "/CRMenu.htm", "/CRMenu.htm"},
      {"/QDX/sub/dir%20x/page.htm", "", "/sub/dir x/page.htm", "/sub/dir x/page.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The reply itself is ignored here; only what the extension was given is checked.
    Get(port_, c.target);
    const SeenRequest got = lastSeen();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.query, c.query);
    EXPECT_EQ(got.pathInfo, c.pathInfo);
    // Built on the registered spelling of the page directory, not on the disk's.
    EXPECT_EQ(got.translated, pageDirectory() + c.translatedTail);
  }
}

TEST_F(HttpServerTest, SendUrlUnchangedFindsTheFileWhateverTheCase) {
  // The translated path ends in "nvkdiag.gif" while the disk has "NVKDIAG.GIF"; sending it
  // unchanged still finds the file.
  const Reply reply = Get(port_, "/Qdx/nvkdiag.gif");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "image/gif");
  EXPECT_EQ(reply.body, kGif);
  EXPECT_EQ(Get(port_, "/QDX/missing.gif").status, 404);
}

// The page directory is registered as "HTML/QDX" while the document directory is spelled
// "html", as the agent's are: its files are held in memory like every file of the tree. A
// directory beside the tree whose name differs only in case is not the tree: what lies there
// stays outside, even where the tree has a file of the same name.
TEST_F(HttpServerTest, PageDirectoryInOtherLetterCaseIsHeldInMemory) {
  // Nothing is held before the first request. Three requests leave the count at 1, so later
  // requests reuse the one held copy.
  ASSERT_EQ(platform::ServerHeldFileCount(handle_), 0u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Reply reply = Get(port_, "/QDX/NVKDIAG.GIF");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kGif);
    EXPECT_EQ(platform::ServerHeldFileCount(handle_), 1u);
  }

  // "Html" differs from the document directory only in case but is another directory; both trees
  // get an x.gif with different content.
  std::filesystem::create_directories(root_.file("Html/QDX"));
  WriteFile(root_.file("Html/QDX/x.gif"), "OTHER");
  WriteFile(root_.file("HTML/QDX/x.gif"), "TREE");
  requestBehaviour = [&](EXTENSION_CONTROL_BLOCK* block) {
    CallSupport(block, platform::HSE_REQ_SEND_URL_UNCHANGED, nullptr,
                root_.file("Html/QDX/x.gif").c_str());
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Reply reply = Get(port_, "/QDX/x.gif");
    // Neither content may leak: the file under "Html" is outside, and the same-named file in the
    // tree must not be served in its place.
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body.find("TREE"), std::string::npos);
    EXPECT_EQ(reply.body.find("OTHER"), std::string::npos);
  }
}

TEST_F(HttpServerTest, SendUrlUnchangedRefusesDirectoriesAndPathsOutsideTheTree) {
  // Captured by reference and set before each request, so one lambda asks for each path in turn.
  std::string asked;
  requestBehaviour = [&](EXTENSION_CONTROL_BLOCK* block) {
    // 0 shows the send was refused. The reply is still the 404 below rather than the 500 an entry
    // that sends nothing gets.
    EXPECT_EQ(CallSupport(block, platform::HSE_REQ_SEND_URL_UNCHANGED, nullptr, asked.c_str()), 0);
  };
  // In turn: the page directory itself, a file beside the tree, a ".." escape from the page
  // directory, and an absolute system path.
  for (const std::string& path :
       {pageDirectory(), root_.file("secret.txt"), pageDirectory() + "/../../secret.txt",
        std::string("/etc/passwd")}) {
    SCOPED_TRACE(path);
    asked = path;
    const Reply reply = Get(port_, "/QDX/x");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
  }
}

TEST_F(HttpServerTest, TemplateTagsAreReplacedAndOthersKept) {
  // "/QDX" maps to the NVKQDXWA.HTM template.
  const Reply reply = Get(port_, "/QDX");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  // Template pages are sent with no-store.
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // Handler output: "%%" gives "%", a lone "%" stays, a server tag inside it is expanded and a
  // caller's tag inside it is not. Template text, unknown tags and malformed tags are kept.
  EXPECT_EQ(reply.body, "<p>a%b%c|[" + HostName() +
                            "|<!.TagA>]|<!.Unknown>|100%% 5%d|()|<!.taga>|<!.TagA </p>");
}

TEST_F(HttpServerTest, TemplateIsFoundWhateverTheCaseAndMissingOnesAreNotFound) {
  // The template name is matched without case, and a page with no template is 404.
  EXPECT_EQ(Get(port_, "/QDX/nvkqdxwa.htm").status, 200);
  EXPECT_EQ(Get(port_, "/QDX/Nothing.htm").status, 404);
  // The template is not reachable under its own name.
  EXPECT_EQ(Get(port_, "/.templates/QDX/NVKQDXWA.HTM").status, 404);
}

TEST_F(HttpServerTest, ServerTagsGiveNameAddressesAndAccount) {
  // The system name must equal gethostname's, the account must not be empty, and the addresses
  // come as a script.
  WriteFile(root_.file("HTML/.templates/QDX/Own.htm"),
            "<!.StringSystemName>|<!.StringUserAccountName>|<!.ObjectIpAddresses>");
  const Reply reply = Get(port_, "/QDX/Own.htm");
  ASSERT_EQ(reply.status, 200);
  // The first two "|" end the name and the account; everything after them is the script.
  const std::size_t first = reply.body.find('|');
  const std::size_t second = reply.body.find('|', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(reply.body.substr(0, first), HostName());
  EXPECT_FALSE(reply.body.substr(first + 1, second - first - 1).empty());
  const std::string script = reply.body.substr(second + 1);
  const std::string head = "\nvar NetworkIpAddressCount = ";
  ASSERT_EQ(script.compare(0, head.size(), head), 0) << script;
  // atoi reads the digits and stops at the ";" after the count.
  const int count = std::atoi(script.c_str() + head.size());
  const std::string arrayStart = std::to_string(count) + ";\nvar NetworkIpAddresses = [";
  EXPECT_EQ(script.compare(head.size(), arrayStart.size(), arrayStart), 0) << script;
  EXPECT_EQ(script.substr(script.size() - 3), "];\n");
  int objects = 0;
  // Each address object starts with this text, so counting its occurrences checks the declared
  // count.
  for (std::size_t at = script.find("{Address: \""); at != std::string::npos;
       at = script.find("{Address: \"", at + 1)) {
    ++objects;
  }
  EXPECT_EQ(objects, count);
  // The same text as the library's own script over the current interfaces.
  EXPECT_EQ(script, platform::http::IpAddressesScript(platform::http::InterfaceAddresses()));
  // Loopback addresses in either family are left out.
  EXPECT_EQ(script.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(script.find("\"::1\""), std::string::npos);
}

TEST_F(HttpServerTest, ParametersJoinQueryAndFormBody) {
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    const char* body;
    std::optional<std::string> expected;
  };
  const char* form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // Only the query: it passes raw. No query, or an empty one after "?", gives no parameters, shown
  // as "(none)". A form body alone is kept undecoded. Query and body are joined with "&". A
  // charset parameter still counts as form. A text/plain body is not a parameter.
  const Case cases[] = {
      {"GET", "/QDX/Params.htm?LANG=EN&OPTION=INSPECT", "", "", "LANG=EN&OPTION=INSPECT"},
      {"GET", "/QDX/Params.htm", "", "", std::nullopt},
      {"GET", "/QDX/Params.htm?", "", "", std::nullopt},
      {"POST", "/QDX/Params.htm", form, "PASSWORD=a%2Bb", "PASSWORD=a%2Bb"},
      {"POST", "/QDX/Params.htm?LANG=EN", form, "PASSWORD=x&y=1", "LANG=EN&PASSWORD=x&y=1"},
      {"POST", "/QDX/Params.htm?LANG=EN",
       "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n", "a=1", "LANG=EN&a=1"},
      // Only form bodies are parameters.
      {"POST", "/QDX/Params.htm?LANG=EN", "Content-Type: text/plain\r\n", "a=1", "LANG=EN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const Reply reply = Request(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.expected.value_or("(none)"));
    EXPECT_EQ(lastSeen().method, c.method);
  }
  // The last row's content type, as the extension saw it.
  EXPECT_EQ(lastSeen().contentType, "text/plain");
}

TEST_F(HttpServerTest, ChunkedFormBodyIsCollected) {
  // Two 4-byte chunks, "a=12" and "&b=3", are joined into one body of 8 bytes.
  const Reply reply = http_test::Exchange(
      port_,
      "POST /QDX/Params.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\na=12\r\n4\r\n&b=3\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "a=12&b=3");
}

TEST_F(HttpServerTest, CookieHeaderAndClientAddressCodes) {
  // missing starts non-null, so the test sees a missing cookie set to null. session must come from
  // the second of two cookies.
  requestBehaviour = [](EXTENSION_CONTROL_BLOCK* block) {
    const char* session = nullptr;
    const char* missing = "unset";
    const char* address = nullptr;
    EXPECT_EQ(CallSupport(block, platform::HSE_REQ_GET_COOKIE, "session", &session), 1);
    CallSupport(block, platform::HSE_REQ_GET_COOKIE, "absent", &missing);
    EXPECT_EQ(CallSupport(block, platform::HSE_REQ_GET_CLIENT_ADDRESS, nullptr, &address), 1);
    EXPECT_STREQ(session, "xyz");
    EXPECT_EQ(missing, nullptr);
    EXPECT_STREQ(address, "127.0.0.1");
    // Set-Cookie given twice yields two headers, in the order added.
    EXPECT_EQ(CallSupport(block, platform::HSE_REQ_ADD_RESPONSE_HEADER,
                          "Set-Cookie: s=1; HttpOnly; SameSite=Strict", nullptr),
              1);
    EXPECT_EQ(CallSupport(block, platform::HSE_REQ_ADD_RESPONSE_HEADER, "Set-Cookie: t=2", nullptr),
              1);
    EXPECT_EQ(CallSupport(block, platform::HSE_REQ_ADD_RESPONSE_HEADER, "Retry-After: 5", nullptr),
              1);
    // Header splitting, nameless and framing headers are refused.
    for (const char* bad :
         {"X-Bad: a\r\nX-Injected: b", "NoColon", ": empty", "Bad Name: x", "Content-Length: 1"}) {
      EXPECT_EQ(CallSupport(block, platform::HSE_REQ_ADD_RESPONSE_HEADER, bad, nullptr), 0) << bad;
    }
    // The headers are added before the template is sent.
    CallSupport(block, platform::HSE_REQ_SEND_TEMPLATE, kTags, block->lpszPathTranslated);
  };
  const Reply reply = Get(port_, "/QDX", "Cookie: other=1; session=xyz\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.setCookies, (std::vector<std::string>{"s=1; HttpOnly; SameSite=Strict", "t=2"}));
  EXPECT_EQ(reply.header("retry-after"), "5");
  EXPECT_EQ(reply.headers.count("x-injected"), 0u);
  // The server's no-store stays beside the extension's headers.
  EXPECT_EQ(reply.header("cache-control"), "no-store");
}

TEST_F(HttpServerTest, HeaderFromTheExtensionReplacesTheServersOwn) {
  requestBehaviour = [](EXTENSION_CONTROL_BLOCK* block) {
    // The extension's Cache-Control replaces the server's no-store rather than being sent next to
    // it.
    CallSupport(block, platform::HSE_REQ_ADD_RESPONSE_HEADER, "Cache-Control: max-age=60", nullptr);
    CallSupport(block, platform::HSE_REQ_SEND_TEMPLATE, kTags, block->lpszPathTranslated);
  };
  const Reply reply = Get(port_, "/QDX");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("cache-control"), "max-age=60");
}

TEST_F(HttpServerTest, EntryThatSendsNothingGivesServerError) {
  requestBehaviour = [](EXTENSION_CONTROL_BLOCK* block) {
    // An unknown code is refused and sends nothing. The entry still returns 1, and the client gets
    // 500.
    EXPECT_EQ(CallSupport(block, 9999, nullptr, nullptr), 0);
  };
  EXPECT_EQ(Get(port_, "/QDX").status, 500);
}

TEST_F(HttpServerTest, UnsafeTargetsNeverReachFilesOutsideTheTree) {
  // "outside" links back to the scratch root, so "/outside/secret.txt" would reach the secret if
  // links out were followed. leak.gif is an absolute link out, and inside.gif a relative one that
  // stays inside.
  ASSERT_EQ(::symlink(root_.path().c_str(), root_.file("HTML/outside").c_str()), 0);
  ASSERT_EQ(::symlink(root_.file("secret.txt").c_str(), root_.file("HTML/QDX/leak.gif").c_str()),
            0);
  ASSERT_EQ(::symlink("../images/Logo.gif", root_.file("HTML/QDX/inside.gif").c_str()), 0);
  // Raw and encoded "..", encoded separators, backslashes, overlong and invalid UTF-8, encoded NUL
  // and LF, bad escapes, links out in both cases, escapes below the extension root, template and
  // hidden names, an absolute-form target and "*".
  const char* targets[] = {
      "/../secret.txt",
      "/images/../../secret.txt",
      "/./images/Logo.gif",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/..%5csecret.txt",
      "/..%5Csecret.txt",
      "/..\\secret.txt",
      "/images\\..\\..\\secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%C0%AE%C0%AE/secret.txt",
      "/%c0%af../secret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/%f0%80%80%ae/secret.txt",
      "/%ed%a0%80/x",
      "/%ff%fe/x",
      "/%80/x",
      "/%c3/x",
      "/secret.txt%00.gif",
      "/images/Logo.gif%00",
      "/%0a/x",
      "/%zz/x",
      "/%2",
      "/outside/secret.txt",
      "/OUTSIDE/secret.txt",
      "/QDX/leak.gif",
      "/QDX/../../secret.txt",
      "/QDX/%2e%2e/%2e%2e/secret.txt",
      "/QDX/..%2f..%2fsecret.txt",
      "/QDX/.templates/NVKQDXWA.HTM",
      "/.templates/QDX/NVKQDXWA.HTM",
      "/.hidden",
      "http://127.0.0.1/../secret.txt",
      "*",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const Reply reply = Get(port_, target);
    // Either refusal is accepted. The "GIF89a" check also keeps in-tree files from being served
    // through unsafe spellings such as "/./images/Logo.gif".
    EXPECT_TRUE(reply.status == 400 || reply.status == 404) << reply.status;
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(reply.body.find("GIF89a"), std::string::npos);
  }
  // A link that stays inside the tree is followed.
  EXPECT_EQ(Get(port_, "/QDX/inside.gif").body, kGif);
}

// Small files are sent from memory: every change on disk must still show on the next request,
// and no change may open a way out of the tree.
TEST_F(HttpServerTest, ChangedFilesAreServedAsTheyNowAre) {
  const std::string logo = root_.file("HTML/images/Logo.gif");
  const std::string page = root_.file("HTML/QDX/NVKDIAG.GIF");
  struct Case {
    const char* what;
    std::function<void()> change;
    int status;
    std::string body;
  };
  // Same length as the GIF, so a stale copy cannot hide behind an unchanged size.
  const std::string sameSize(kGif.size(), 'x');
  const Case cases[] = {
      {"rewritten in place, same size", [&] { WriteFile(logo, sameSize); }, 200, sameSize},
      {"grown", [&] { WriteFile(logo, kGif + kGif); }, 200, kGif + kGif},
      {"replaced by rename",
       [&] {
         WriteFile(logo + ".new", "NEW");
         // The rename puts another file under the same name.
         ASSERT_EQ(::rename((logo + ".new").c_str(), logo.c_str()), 0);
       },
       200, "NEW"},
      {"made unreadable", [&] { ASSERT_EQ(::chmod(logo.c_str(), 0), 0); }, 404, ""},
      {"removed", [&] { ASSERT_EQ(::unlink(logo.c_str()), 0); }, 404, ""},
      {"replaced by a link out of the tree",
       [&] {
         ASSERT_EQ(::unlink(logo.c_str()), 0);
         ASSERT_EQ(::symlink(root_.file("secret.txt").c_str(), logo.c_str()), 0);
       },
       404, ""},
      {"its directory replaced by a link out of the tree",
       [&] {
         std::filesystem::remove_all(root_.file("HTML/images"));
         std::filesystem::create_directories(root_.file("images"));
         WriteFile(root_.file("images/Logo.gif"), "SECRET");
         ASSERT_EQ(::symlink(root_.file("images").c_str(), root_.file("HTML/images").c_str()), 0);
       },
       404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Permissions do not stop root.
    if (::geteuid() == 0 && std::string_view(c.what) == "made unreadable") continue;
    // Each case starts from a freshly written tree, whatever the previous case did to it.
    std::filesystem::remove_all(root_.file("HTML/images"));
    std::filesystem::remove_all(root_.file("images"));
    std::filesystem::create_directories(root_.file("HTML/images"));
    WriteFile(logo, kGif);
    WriteFile(page, kGif);
    ASSERT_EQ(Get(port_, "/images/Logo.gif").body, kGif);  // now held in memory
    // Served from the held copy, so the change below is made behind a file already in memory.
    ASSERT_EQ(Get(port_, "/images/Logo.gif").body, kGif);
    c.change();
    const Reply reply = Get(port_, "/images/Logo.gif");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Whatever the status, the secret must not appear.
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
  }
  // The extension's copy of a file follows its changes too, and so does a template.
  ASSERT_EQ(Get(port_, "/QDX/nvkdiag.gif").body, kGif);
  // The extension's file changes size here: "GIF89a changed" replaces the GIF bytes.
  WriteFile(page, "GIF89a changed");
  EXPECT_EQ(Get(port_, "/QDX/nvkdiag.gif").body, "GIF89a changed");
  ASSERT_EQ(Get(port_, "/QDX/Params.htm?a=1").body, "a=1");
  // A changed template shows on the next request as well.
  WriteFile(root_.file("HTML/.templates/QDX/Params.htm"), "[<!.TagParameters>]");
  EXPECT_EQ(Get(port_, "/QDX/Params.htm?a=1").body, "[a=1]");
}

TEST_F(HttpServerTest, TreeReplacedAfterStartIsServedFromItsPath) {
  WriteFile(root_.file("HTML/images/old-only.gif"), kGif);
  ASSERT_EQ(Get(port_, "/images/Logo.gif").body, kGif);
  ASSERT_EQ(Get(port_, "/images/old-only.gif").body, kGif);
  // The whole tree is renamed away and a new one is made at the same path; the server must follow
  // the path.
  std::filesystem::rename(root_.file("HTML"), root_.file("HTML.old"));
  std::filesystem::create_directories(root_.file("HTML/images"));
  WriteFile(root_.file("HTML/images/Logo.gif"), "NEW");
  WriteFile(root_.file("HTML/images/new-only.gif"), "NEWER");
  EXPECT_EQ(Get(port_, "/images/Logo.gif").body, "NEW");
  EXPECT_EQ(Get(port_, "/images/new-only.gif").body, "NEWER");
  // A file that exists only in the old tree is 404.
  EXPECT_EQ(Get(port_, "/images/old-only.gif").status, 404);
}

TEST_F(HttpServerTest, LargeFilesAndAbsoluteLinksInsideTheTreeAreServed) {
  std::string large(300 * 1024, '\0');
  // 300 KiB with a varying pattern, so reordered or repeated blocks change the content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  WriteFile(root_.file("HTML/images/large.bin"), large);
  ASSERT_EQ(::symlink(root_.file("HTML/images/Logo.gif").c_str(),
                      root_.file("HTML/images/absolute.gif").c_str()),
            0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Reply big = Get(port_, "/images/large.bin");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.header("content-type"), "application/octet-stream");
    // EXPECT_TRUE on == avoids printing 300 KiB on failure.
    EXPECT_TRUE(big.body == large);
    // An absolute link that stays inside the tree is served.
    EXPECT_EQ(Get(port_, "/images/absolute.gif").body, kGif);
    EXPECT_EQ(Request(port_, "HEAD", "/images/Logo.gif").header("content-length"),
              std::to_string(kGif.size()));
  }
}

// A file held in memory is sent by one shared response: a header one request adds must not
// stay on it for the next.
TEST_F(HttpServerTest, HeaderAddedToACachedFileStaysWithItsRequest) {
  // Atomic because the server thread reads it while the test changes it.
  std::atomic<bool> addHeader{true};
  requestBehaviour = [&](EXTENSION_CONTROL_BLOCK* block) {
    // The header is added after the send call, and the test still expects it on the reply.
    CallSupport(block, platform::HSE_REQ_SEND_URL_UNCHANGED, nullptr, block->lpszPathTranslated);
    if (addHeader) {
      CallSupport(block, platform::HSE_REQ_ADD_RESPONSE_HEADER, "Content-Type: text/plain",
                  nullptr);
    }
  };
  // Rounds alternate, so a header left on the shared cached response would show in the next round
  // without it.
  for (bool add : {false, true, false, true, false}) {
    SCOPED_TRACE(add);
    addHeader = add;
    const Reply reply = Get(port_, "/QDX/nvkdiag.gif");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kGif);
    EXPECT_EQ(reply.header("content-type"), add ? "text/plain" : "image/gif");
  }
  // The static path still gets the file's own type after all this.
  EXPECT_EQ(Get(port_, "/images/Logo.gif").header("content-type"), "image/gif");
}

TEST_F(HttpServerTest, OversizedRequestsAreRefused) {
  // A 40 KiB target, a 40 KiB header and 2000 headers each get some 4xx.
  const std::string longTarget = "/" + std::string(40 * 1024, 'a');
  EXPECT_EQ(Get(port_, longTarget).status / 100, 4);
  const Reply longHeader =
      Get(port_, "/images/Logo.gif", "X-Long: " + std::string(40 * 1024, 'b') + "\r\n");
  EXPECT_EQ(longHeader.status / 100, 4);
  std::string manyHeaders;
  for (int i = 0; i < 2000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(Get(port_, "/images/Logo.gif", manyHeaders).status / 100, 4);

  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // A 20 KiB form body is refused with 413, while 16 KiB is accepted.
  EXPECT_EQ(Request(port_, "POST", "/QDX/Params.htm", form, std::string(20 * 1024, 'c')).status,
            413);
  EXPECT_EQ(Request(port_, "POST", "/QDX/Params.htm", form, std::string(16 * 1024, 'c')).status,
            200);
  // A chunked body announces no length: it is refused once it passes the cap.
  std::string chunked =
      "POST /QDX/Params.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + form +
      "Transfer-Encoding: chunked\r\n\r\n";
  // Twenty chunks of 0x400 = 1024 bytes give 20 KiB, over the cap though no length was announced.
  for (int i = 0; i < 20; ++i) chunked += "400\r\n" + std::string(1024, 'd') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(http_test::Exchange(port_, chunked).status, 413);
  // Only the accepted 16 KiB post reached the extension; refused bodies never did.
  EXPECT_EQ(lastSeen().calls, 1);
  EXPECT_EQ(Get(port_, "/images/Logo.gif").status, 200);

  // Many short pairs cost the connection nothing beyond their bytes: the extension gets them
  // whole up to the query's limit, and a longer query is answered 414, not dropped.
  std::string pairs;
  while (pairs.size() + 6 <= 16 * 1024) pairs += "a=%41&";
  const Reply many = Get(port_, "/QDX/Params.htm?" + pairs);
  EXPECT_EQ(many.status, 200);
  // The pairs arrive whole and undecoded ("%41" stays as it is).
  EXPECT_EQ(lastSeen().parameters, pairs);
  EXPECT_EQ(Get(port_, "/QDX/Params.htm?" + pairs + "bbbbbbb").status, 414);
  // Static files answer an over-long query with 414 too.
  EXPECT_EQ(Get(port_, "/images/Logo.gif?" + pairs + "bbbbbbb").status, 414);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
  };
  // Refused with 400: two lengths, even equal ones in different case; a length together with
  // chunked; HTTP/1.1 without Host; a space before the colon; and a non-numeric length.
  const Case cases[] = {
      {"two lengths",
       "POST /QDX HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: "
       "4\r\n\r\nabcd"},
      {"two equal lengths",
       "POST /QDX HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\ncontent-length: "
       "3\r\n\r\nabc"},
      {"length and chunked",
       "POST /QDX HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"no host in 1.1", "GET /images/Logo.gif HTTP/1.1\r\n\r\n"},
      {"space before colon", "GET /images/Logo.gif HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"bad length", "POST /QDX HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_test::Exchange(port_, c.request).status, 400);
  }
  // A request line that is not one at all: libmicrohttpd closes the connection unanswered.
  for (const char* garbage : {"GARBAGE\r\n\r\n", "GET\r\n\r\n", "GET  HTTP/1.1\r\n\r\n"}) {
    const int status = http_test::Exchange(port_, garbage).status;
    // Status 0 stands for the unanswered close.
    EXPECT_TRUE(status == 0 || status == 400) << status;
  }
  // None of these reached the extension.
  EXPECT_EQ(lastSeen().calls, 0);
  const Reply put = Request(port_, "PUT", "/QDX", "", "x=1");
  // The extension takes only GET, HEAD and POST, as the Allow header lists.
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET, HEAD, POST");
  // The server still serves after the refusals.
  EXPECT_EQ(Get(port_, "/images/Logo.gif").status, 200);
}

// Lets a test hold a request entry until it says so.
struct Gate {
  // State shared between the held server thread and the test; every field is guarded by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  bool finished = false;

  // Marks entry and wakes waitEntered, then waits up to 20 s for release, so a broken test cannot
  // hang forever. finished is set whether or not release came.
  void holdRequest() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    finished = true;
  }
  // false if no request arrived within 10 s.
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
  }
  // Set under the lock, so the waiting thread cannot miss the wake-up.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST_F(HttpServerTest, BlockedHandlerDoesNotStallOtherRequests) {
  Gate gate;
  requestBehaviour = [&](EXTENSION_CONTROL_BLOCK* block) {
    // Only "/block" is held; other paths go straight on.
    if (std::string_view(block->lpszPathInfo) == "/block") gate.holdRequest();
    // An explicit template path, since "/block" and "/other" have no template of their own.
    CallSupport(block, platform::HSE_REQ_SEND_TEMPLATE, kTags,
                (pageDirectory() + "/NVKQDXWA.HTM").c_str());
  };
  // The held request runs on its own thread, because the call does not return until release.
  auto blocked = std::async(std::launch::async, [&] { return Get(port_, "/QDX/block"); });
  ASSERT_TRUE(gate.waitEntered());
  // A static file and a second extension request both finish while the first is held.
  EXPECT_EQ(Get(port_, "/images/Logo.gif").body, kGif);
  EXPECT_EQ(Get(port_, "/QDX/other").status, 200);
  gate.release();
  EXPECT_EQ(blocked.get().status, 200);
}

TEST_F(HttpServerTest, ShutdownWaitsForTheRequestInFlight) {
  Gate gate;
  requestBehaviour = [&](EXTENSION_CONTROL_BLOCK* block) {
    gate.holdRequest();
    CallSupport(block, platform::HSE_REQ_SEND_TEMPLATE, kTags, block->lpszPathTranslated);
  };
  auto inFlight = std::async(std::launch::async, [&] { return Get(port_, "/QDX"); });
  ASSERT_TRUE(gate.waitEntered());
  std::atomic<bool> stopped{false};
  // Shutdown blocks while the request is held, so it runs on another thread.
  auto stopping = std::async(std::launch::async, [&] {
    const int result = library_.VOXAShutdownHTTPServer(handle_);
    stopped = true;
    return result;
  });
  // After 100 ms, shutdown has not returned and termination has not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(terminateCalls, 0);
  gate.release();
  // Once released, shutdown returns 0. finished shows the request ended before that, and
  // termination ran once.
  EXPECT_EQ(stopping.get(), 0);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    EXPECT_TRUE(gate.finished);
  }
  EXPECT_EQ(terminateCalls, 1);
  inFlight.wait();
  // Cleared so TearDown does not shut down again.
  handle_ = 0;
  // The listener is closed, so connecting fails.
  EXPECT_EQ(http_test::Connect(port_), -1);
}

TEST_F(HttpServerTest, ShutdownClosesIdleKeepAliveConnections) {
  const int fd = http_test::Connect(port_);
  ASSERT_GE(fd, 0);
  // HTTP/1.1 without "Connection: close", so the connection stays open after the reply.
  http_test::SendAll(fd, "GET /images/Logo.gif HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string first;
  char buffer[4096];
  // Reads until the GIF header appears, the start of the body.
  while (first.find("GIF89a") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    first.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(library_.VOXAShutdownHTTPServer(handle_), 0);
  handle_ = 0;
  // The idle connection was closed by the shutdown, not left to its idle timeout.
  std::string rest = http_test::ReadUntilClosed(fd);
  // Only the rest of the one body may follow before the close, and ReadUntilClosed returns because
  // shutdown closed the connection.
  EXPECT_LE(first.size() + rest.size(), first.size() + kGif.size());
  ::close(fd);
}

// Stopping the server joins every request thread: asked from a request's own thread it would
// wait for itself, so it is refused there, and the server goes on serving.
TEST_F(HttpServerTest, ShutdownFromARequestThreadIsRefused) {
  std::atomic<int> result{-1};
  requestBehaviour = [&](EXTENSION_CONTROL_BLOCK* block) {
    // -1 stays if the call never happens. 0 would mean it shut down from inside.
    result = library_.VOXAShutdownHTTPServer(handle_);
    CallSupport(block, platform::HSE_REQ_SEND_TEMPLATE, kTags, block->lpszPathTranslated);
  };
  auto reply = std::async(std::launch::async, [&] { return Get(port_, "/QDX"); });
  // A deadlock here cannot be undone, so the process aborts after 30 s.
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The server waits for the very thread that asked: nothing can end this process cleanly.
    std::fprintf(stderr, "shutdown from a request thread deadlocked\n");
    std::abort();
  }
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_NE(result.load(), 0);
  EXPECT_NE(result.load(), -1);
  // The refused shutdown ran no termination, and the server answers later requests.
  EXPECT_EQ(terminateCalls, 0);
  requestBehaviour = nullptr;
  EXPECT_EQ(Get(port_, "/QDX/nvkdiag.gif").body, kGif);
}

TEST_F(HttpServerTest, ShutdownCallsTerminationOnceAndForgetsTheHandle) {
  // Kept to retry after handle_ is cleared.
  const ServerHandle handle = handle_;
  EXPECT_EQ(library_.VOXAShutdownHTTPServer(handle), 0);
  handle_ = 0;
  EXPECT_EQ(terminateCalls, 1);
  // A second shutdown of the same handle fails, its port reads 0, and termination is not repeated.
  EXPECT_NE(library_.VOXAShutdownHTTPServer(handle), 0);
  EXPECT_EQ(platform::ServerListeningPort(handle), 0);
  EXPECT_EQ(terminateCalls, 1);
}

TEST_F(HttpServerTest, StartupFailsOnBadAddressOrPortInUse) {
  // A fresh record for the failing startups; mode is left at zero.
  platform::ServerStartupRecord startup{};
  startup.recordSize = sizeof startup;
  std::strcpy(startup.documentDirectory, documentDirectory().c_str());
  const std::string inUse = "127.0.0.1:" + std::to_string(port_);
  // Not address:port, a port above 65535, a non-numeric port, an octet above 255, unbracketed
  // IPv6, and the port the fixture's server holds.
  for (const std::string& listen :
       {std::string("nonsense"), std::string("127.0.0.1:99999"), std::string("127.0.0.1:x"),
        std::string("256.1.1.1:80"), std::string("::1:80"), inUse}) {
    SCOPED_TRACE(listen);
    ::setenv("NVKQDX_LISTEN", listen.c_str(), 1);
    // Preset to 77 so the test sees the failed call clear it.
    ServerHandle handle = 77;
    EXPECT_NE(library_.VOXAStartupHTTPServer(&startup, &handle), 0);
    EXPECT_EQ(handle, 0u);
  }
  // A null record and null handle pointer are refused.
  EXPECT_NE(library_.VOXAStartupHTTPServer(nullptr, nullptr), 0);
  // The running server was not disturbed.
  EXPECT_EQ(Get(port_, "/images/Logo.gif").status, 200);
}

TEST_F(HttpServerTest, RegistrationRefusesUnknownHandlesAndDuplicateRoots) {
  platform::ExtensionRecord extension{};
  // "/qdx" differs from the registered "/QDX" only in case. On the live handle the test expects it
  // refused, as it does for an unknown handle and a null record.
  std::strcpy(extension.urlRoot, "/qdx");
  extension.requestEntry = &HandleRequest;
  EXPECT_NE(library_.VOXARegisterIsapiExtension(handle_ + 1000, &extension), 0);
  EXPECT_NE(library_.VOXARegisterIsapiExtension(handle_, &extension), 0);
  EXPECT_NE(library_.VOXARegisterIsapiExtension(handle_, nullptr), 0);
}

// What a handler of our own saw of the latest request to its root.
struct HandlerCall {
  std::string method, path, query, body, authorization;
  // Starts true, so the check that it is false shows the handler set it.
  bool encrypted = true;
};

// A handler that records its request and answers with a header and a body of its own.
platform::RequestHandler RecordingHandler(HandlerCall* seenCall) {
  // Copies each request field into the caller's HandlerCall before answering.
  return [seenCall](const platform::HandlerRequest& request) {
    *seenCall = HandlerCall{std::string(request.method),
                            std::string(request.path),
                            std::string(request.query),
                            std::string(request.body),
                            std::string(request.header("authorization").value_or("(none)")),
                            request.encrypted};
    // A throwing handler is answered with 500 in JSON.
    if (request.path == "/throw") throw std::runtime_error("handler failed");
    platform::HandlerResponse response;
    // 777 is outside the status range and is answered with 500.
    response.status = request.path == "/status/777" ? 777 : 201;
    response.contentType = "application/json";
    response.body = "{\"ok\":true}";
    // Content-Length and a value with CR LF go with the reply; the tests expect neither to take
    // effect.
    response.headers = {{"X-Handled", "yes"}, {"Content-Length", "1"}, {"X-Split", "a\r\nB: c"}};
    return response;
  };
}

TEST_F(HttpServerTest, HandlerRootsGoToTheirHandlerWithEveryMethod) {
  HandlerCall call;
  // 0 on success, errno values otherwise, as the registration test shows.
  ASSERT_EQ(platform::RegisterRequestHandler(handle_, "/api/v1", RecordingHandler(&call)), 0);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* path;  // as the handler sees it
  };
  // The handler sees the path after its root, without the query: the root itself gives "", and
  // root plus slash gives "/".
  const Case cases[] = {
      {"GET", "/api/v1/status?a=1&b", "", "/status"},
      {"POST", "/api/v1/runs", "{\"tests\": []}", "/runs"},
      {"DELETE", "/api/v1/runs/current", "", "/runs/current"},
      {"PUT", "/api/v1/x", "data", "/x"},
      {"PATCH", "/api/v1/x%2Fy/", "", "/x%2Fy/"},
      {"GET", "/api/v1", "", ""},
      {"GET", "/api/v1/", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    call = HandlerCall{};
    const Reply reply = Request(port_, c.method, c.target,
                                "Authorization: Bearer t\r\nContent-Type: text/plain\r\n", c.body);
    // Refused with 400 before the handler runs, and in JSON.
    if (std::string_view(c.target).find("%2F") != std::string_view::npos) {
      // An encoded slash is refused before any handler, as everywhere, and in JSON here.
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.header("content-type"), "application/json");
      continue;
    }
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_EQ(reply.header("x-handled"), "yes");
    // The CR LF value is not sent as a header.
    EXPECT_EQ(reply.header("x-split"), "");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // Handler replies also get no-store and nosniff.
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.body, c.body);
    EXPECT_EQ(call.authorization, "Bearer t");
    // Plain HTTP on loopback, so not encrypted.
    EXPECT_FALSE(call.encrypted);
  }
  // The last row, "/api/v1/", had no query.
  EXPECT_EQ(call.query, "");
  // No handler request reached the extension.
  EXPECT_EQ(lastSeen().calls, 0) << "the extension saw a request of the handler's root";
}

TEST_F(HttpServerTest, HandlerRootsAreMatchedWithTheirCaseAndRefusedInJson) {
  HandlerCall call;
  ASSERT_EQ(platform::RegisterRequestHandler(handle_, "/api/v1", RecordingHandler(&call)), 0);
  // Another spelling of the root is no root of the handler's: the tree has no such file.
  const Reply otherCase = Get(port_, "/API/v1/status");
  EXPECT_EQ(otherCase.status, 404);
  EXPECT_NE(otherCase.header("content-type"), "application/json");
  // "/api/v1x" only shares the root's text and is not under it.
  EXPECT_EQ(Get(port_, "/api/v1x").status, 404);

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // JSON refusals: OPTIONS 405, a foreign Host 421, a 20000-byte length 413 before any body is
  // read, a 17 KiB query 414, a throwing handler 500, and status 777 500.
  const Case cases[] = {
      {"unknown method", "OPTIONS /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
      {"foreign host", "GET /api/v1/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
      {"body too large",
       "POST /api/v1/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n", 413},
      {"query too long",
       "GET /api/v1/status?" + std::string(17 * 1024, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       414},
      {"handler throws", "GET /api/v1/throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 500},
      {"status out of range", "GET /api/v1/status/777 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = http_test::Exchange(
        port_, c.request.substr(0, c.request.size() - 2) + "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body.rfind("{\"error\":\"", 0), 0u) << reply.body;
  }
  // Allow lists the handler's six methods.
  EXPECT_EQ(Request(port_, "OPTIONS", "/api/v1/status").header("allow"),
            "GET, HEAD, POST, PUT, PATCH, DELETE");
  // The extension keeps its own methods and page-shaped refusals.
  EXPECT_EQ(Request(port_, "DELETE", "/QDX").status, 405);
}

TEST_F(HttpServerTest, HandlerRegistrationRefusesBadRootsAndDuplicates) {
  HandlerCall call;
  EXPECT_EQ(platform::RegisterRequestHandler(handle_, "/metrics", RecordingHandler(&call)), 0);
  // A repeated root gives EEXIST. An unknown handle, a relative root, "/", a root with "..", or an
  // empty function give EINVAL.
  EXPECT_EQ(platform::RegisterRequestHandler(handle_, "/metrics", RecordingHandler(&call)), EEXIST);
  EXPECT_EQ(platform::RegisterRequestHandler(handle_ + 1000, "/other", RecordingHandler(&call)),
            EINVAL);
  EXPECT_EQ(platform::RegisterRequestHandler(handle_, "relative", RecordingHandler(&call)), EINVAL);
  EXPECT_EQ(platform::RegisterRequestHandler(handle_, "/", RecordingHandler(&call)), EINVAL);
  EXPECT_EQ(platform::RegisterRequestHandler(handle_, "/a/../b", RecordingHandler(&call)), EINVAL);
  EXPECT_EQ(platform::RegisterRequestHandler(handle_, "/other", platform::RequestHandler()),
            EINVAL);
  // A root below another one is its own.
  HandlerCall inner;
  // A root below "/metrics" is accepted. "/metrics/inner/x" goes to the inner handler as "/x", and
  // "/metrics" to the outer one with an empty path.
  ASSERT_EQ(platform::RegisterRequestHandler(handle_, "/metrics/inner", RecordingHandler(&inner)),
            0);
  EXPECT_EQ(Get(port_, "/metrics/inner/x").status, 201);
  EXPECT_EQ(inner.path, "/x");
  EXPECT_EQ(Get(port_, "/metrics").status, 201);
  EXPECT_EQ(call.path, "");
}

TEST(HttpPathOperations, SplitPathGivesDirectoryNameAndExtension) {
  // The path functions work from the loaded library alone, without a running server.
  platform::ServerLibrary library{};
  ASSERT_EQ(platform::LoadServerLibrary(&library), 1);
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
  };
  // The directory keeps its trailing slash. The extension is taken from the last dot of the name
  // and includes it. A dot in a directory is not an extension.
  const Case cases[] = {
      {"/opt/agent/nvkqdxag", "/opt/agent/", "nvkqdxag", ""},
      {"/opt/agent/NVKQDXAG.EXE", "/opt/agent/", "NVKQDXAG", ".EXE"},
      {"/opt/a.b/file.tar.gz", "/opt/a.b/", "file.tar", ".gz"},
      {"file.txt", "", "file", ".txt"},
      {"/opt/agent/", "/opt/agent/", "", ""},
      {"/", "/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // drive is preset to "x" so the test sees it set to empty.
    char drive[256] = "x", directory[256], name[256], extension[256];
    EXPECT_EQ(library.OSSplitPath(c.path, drive, 256, directory, 256, name, 256, extension, 256),
              0);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(directory, c.directory);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(extension, c.extension);
  }
  // As the agent calls it: sizes 0 stand for its 256-byte buffers, the extension not wanted.
  char drive[256], directory[256], name[256];
  // A null extension pointer is skipped.
  EXPECT_EQ(library.OSSplitPath("/a/b/c.exe", drive, 0, directory, 0, name, 0, nullptr, 0), 0);
  EXPECT_STREQ(directory, "/a/b/");
  EXPECT_STREQ(name, "c");
  char small[4];
  // "/long/dir/" is 10 characters and does not fit in 4; the call fails and leaves an empty
  // string.
  EXPECT_NE(library.OSSplitPath("/long/dir/x", nullptr, 0, small, 4, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(small, "");
}

TEST(HttpPathOperations, MakePathJoinsTheParts) {
  platform::ServerLibrary library{};
  ASSERT_EQ(platform::LoadServerLibrary(&library), 1);
  char path[256];
  // Size 0 is accepted for the output. The directory and name are joined as given, null or empty
  // parts are skipped, and the extension gets a dot unless it has one already.
  EXPECT_EQ(library.OSMakePath(path, 0, "", "/opt/agent/", "html", nullptr), 0);
  EXPECT_STREQ(path, "/opt/agent/html");
  EXPECT_EQ(library.OSMakePath(path, 256, nullptr, "/opt/agent", "HTML/QDX", ""), 0);
  EXPECT_STREQ(path, "/opt/agent/HTML/QDX");
  EXPECT_EQ(library.OSMakePath(path, 256, "", "", "name", "txt"), 0);
  EXPECT_STREQ(path, "name.txt");
  EXPECT_EQ(library.OSMakePath(path, 256, "", "/d/", "name", ".txt"), 0);
  EXPECT_STREQ(path, "/d/name.txt");
  char small[8];
  // "/directory/name" needs 16 bytes with its NUL, more than 8; the call fails and leaves an empty
  // string.
  EXPECT_NE(library.OSMakePath(small, 8, "", "/directory/", "name", nullptr), 0);
  EXPECT_STREQ(small, "");
}

}  // namespace
