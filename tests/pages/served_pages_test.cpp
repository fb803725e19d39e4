// The agent's templates and pictures served through the real HTTP server layer with the tag
// table: every tag filled, percent signs right, the server's own tags expanded, files unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pages/tag_table.h"
#include "platform/http_server.h"
#include "state/agent_paths.h"
#include "tests/pages/handler_harness.h"
#include "tests/support/http_test_client.h"

namespace pages_test {
namespace {

using http_test::Get;
using http_test::Reply;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Document root: the agent directory's html folder, which also holds the QDX page directory and
// the reference copies that served files are compared with.
const std::string kDocuments = std::string(NVKQ_AGENT_DIR) + "/html";

// Calls the server's support function for this connection, passing the length of data through the
// size pointer and the buffer pointer as given, and returns the call's result.
int Support(platform::EXTENSION_CONTROL_BLOCK* block, std::uint32_t code, const void* buffer,
            const char* data) {
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(data));
  return block->ServerSupportFunction(block->ConnID, code, const_cast<void*>(buffer), &size,
                                      const_cast<char*>(data));
}

// The agent's hand-back rule in short: pictures and existing files unchanged, the rest a page.
int HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) {
  // Upper-casing the translated path makes the match ignore case, so OK.GIF and nvkdiag.gif both
  // go back unchanged; the suffix may appear anywhere in the path.
  const std::string translated = block->lpszPathTranslated;
  std::string upper = translated;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool unchanged =
      upper.find(".GIF") != std::string::npos || upper.find(".CSS") != std::string::npos;
  if (unchanged) {
    Support(block, platform::HSE_REQ_SEND_URL_UNCHANGED, nullptr, translated.c_str());
  } else {
    // Every other path is sent as a template, with the tag table handed over as the buffer so the
    // server can fill its tags.
    Support(block, platform::HSE_REQ_SEND_TEMPLATE, pages::tagHandlerTable, translated.c_str());
  }
  return 1;
}

// Version callback: reports extension version 1 and the description "QDX".
int ReportVersion(platform::HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = 1;
  std::strcpy(version->lpszExtensionDesc, "QDX");
  return 1;
}

// Termination callback; ignores its argument and reports success.
int Release(std::uint32_t) {
  return 1;
}

class ServedPagesTest : public PageTest {
 protected:
  void SetUp() override {
    ::setenv("NVKQDX_LISTEN", "127.0.0.1:0", 1);
    ASSERT_EQ(platform::LoadServerLibrary(&library_), 1);
    platform::ServerStartupRecord startup{};
    startup.recordSize = sizeof startup;
    startup.mode = 2;
    std::strcpy(startup.documentDirectory, kDocuments.c_str());
    // The server must be started before the extension is registered on its handle; a failed
    // assertion ends SetUp and leaves the remaining steps undone.
    ASSERT_EQ(library_.VOXAStartupHTTPServer(&startup, &handle_), 0);
    port_ = platform::ServerListeningPort(handle_);
    ASSERT_GT(port_, 0);
    platform::ExtensionRecord extension{};
    extension.recordSize = 1084;
    // Requests under /QDX reach HandleRequest, with pages taken from the QDX folder of the
    // document root.
    std::strcpy(extension.urlRoot, "/QDX");
    std::strcpy(extension.pageDirectory, (kDocuments + "/QDX").c_str());
    extension.versionCallback = &ReportVersion;
    extension.requestEntry = &HandleRequest;
    extension.terminationCallback = &Release;
    ASSERT_EQ(library_.VOXARegisterIsapiExtension(handle_, &extension), 0);
  }

  void TearDown() override {
    // Shutdown is skipped when startup never set a handle.
    if (handle_ != 0) {
      EXPECT_EQ(library_.VOXAShutdownHTTPServer(handle_), 0);
    }
  }

  platform::ServerLibrary library_{};
  platform::ServerHandle handle_ = 0;
  int port_ = 0;
};

// Walks the tag table up to its entry with a null name and fails for each tag still present in its
// raw form.
void ExpectNoTagOfTheTable(const std::string& body) {
  for (const platform::TagTableEntry* entry = pages::tagHandlerTable; entry->name; ++entry) {
    EXPECT_EQ(body.find(std::string("<!.") + entry->name + ">"), std::string::npos) << entry->name;
  }
}

TEST_F(ServedPagesTest, PageWithoutALanguageRedirectsWithTheBannerFilledIn) {
  const Reply reply = Get(port_, "/QDX");
  ASSERT_EQ(reply.status, 200);
  ExpectNoTagOfTheTable(reply.body);
  EXPECT_NE(reply.body.find("<title> </title>"), std::string::npos);
  // The reply must carry the redirect that adds the inspect option, and no "%%" may remain
  // anywhere in the body.
  EXPECT_NE(reply.body.find("mydest += '&OPTION=INSPECT';\nlocation=mydest;\n"), std::string::npos);
  // The banner's own tags are the server's, expanded in the handler's output.
  EXPECT_EQ(reply.body.find("<!.StringSystemName>"), std::string::npos);
  EXPECT_EQ(reply.body.find("<!.ObjectIpAddresses>"), std::string::npos);
  EXPECT_NE(reply.body.find("<TABLE BORDER=0 WIDTH=100%><TR><TD>"), std::string::npos);
  EXPECT_EQ(reply.body.find("%%"), std::string::npos);
}

TEST_F(ServedPagesTest, SelectionAndResultsKeepTheFilesPercentSigns) {
  WriteFile(state::agentPaths.remIniPath,
            "[Diagnostics]\r\nQDXFrontEndVersion=5.1\r\n"
            "[Disk0]\r\nTitle=Disk 100%% Drive\r\nDescription=Primary\r\nNumberOfTests=1\r\n"
            "1Media=0\r\n1Keyword=QUICK\r\n1Description=Quick test\r\n");
  WriteFile(state::agentPaths.rstatIniPath,
            "[Overall]\nNumberOfTests=1\nPercentComplete=100\nStatus=Passed 100%\n"
            "[Disk0:QUICK]\nTestComplete=1\nStatus=Passed\n");
  WriteFile(state::agentPaths.webAgentIniPath, "[Remote Tests]\n1=Disk0, QUICK\n");
  WithLanguage();
  // The main page and both monitor and inspect pages show the catalog title with the two percent
  // signs from its file and the status with its single one.
  for (const char* target : {"/QDX", "/QDX/MONITOR.HTM", "/QDX/INSPECT.HTM"}) {
    SCOPED_TRACE(target);
    const Reply reply = Get(port_, target);
    ASSERT_EQ(reply.status, 200);
    ExpectNoTagOfTheTable(reply.body);
    EXPECT_NE(reply.body.find("<title>Quillon</title>"), std::string::npos);
    EXPECT_NE(reply.body.find("<B>Disk 100%% Drive:</B>&nbsp;&nbsp;Primary"), std::string::npos);
    EXPECT_NE(reply.body.find("<B>Disk 100%% Drive:</B> Quick test&nbsp;"), std::string::npos);
    EXPECT_NE(reply.body.find("Status: Passed 100%</FONT>"), std::string::npos);
    EXPECT_NE(reply.body.find("function BeginTesting(form) {\n\nvar TestMsg"), std::string::npos);
  }
}

TEST_F(ServedPagesTest, PicturesAndStylesheetGoBackUnchanged) {
  // Files under /QDX with a .GIF or .CSS suffix match HandleRequest's unchanged branch; the second
  // group lies at the document root outside /QDX, and every body must equal the file on disk.
  for (const char* file : {"QDX/OK.GIF", "QDX/Failed.GIF", "QDX/Transpnt.GIF", "QDX/nvkdiag.gif",
                           "QDX/nvkqdxag.gif", "QDX/nvkqdx.css"}) {
    SCOPED_TRACE(file);
    const Reply reply = Get(port_, std::string("/") + file);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, ReadFile(kDocuments + "/" + file));
  }
  for (const char* file : {"webhead.gif", "webbum.gif", "norvak.htm"}) {
    SCOPED_TRACE(file);
    const Reply reply = Get(port_, std::string("/") + file);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, ReadFile(kDocuments + "/" + file));
  }
  // The banner names the extension's pictures as "/Qdx/...".
  EXPECT_EQ(Get(port_, "/Qdx/nvkdiag.gif").status, 200);
  EXPECT_EQ(Get(port_, "/QDX/OK.GIF").header("content-type"), "image/gif");
}

}  // namespace
}  // namespace pages_test
