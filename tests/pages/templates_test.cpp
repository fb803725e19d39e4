// The page templates: every tag in place, in the order that gives each handler the state it
// expects, and a full rendering through the tag table.
#include <cstring>
#include <string>
#include <vector>

#include "pages/tag_table.h"
#include "state/agent_paths.h"
#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const char* const kPages[] = {"NVKQDXWA.HTM", "MONITOR.HTM", "INSPECT.HTM"};

std::string Template(const char* name) {
  return ReadFile(std::string(NVKQ_AGENT_DIR) + "/html/.templates/QDX/" + name);
}

std::string Tag(const char* name) {
  return std::string("<!.") + name + ">";
}

platform::TagHandler HandlerOf(const std::string& name) {
  for (const platform::TagTableEntry* entry = pages::tagHandlerTable; entry->name; ++entry) {
    if (name == entry->name) return entry->handler;
  }
  return nullptr;
}

// Streams a template as the server does: each tag of the table is replaced by what its handler
// emits, read as a format; other tags stay.
std::string Render(const std::string& page) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = page.find("<!.", at);
    if (open == std::string::npos) break;
    const std::size_t close = page.find('>', open);
    if (close == std::string::npos) break;
    const std::string name = page.substr(open + 3, close - open - 3);
    out += page.substr(at, open - at);
    if (platform::TagHandler handler = HandlerOf(name)) {
      out += Rendered(EmitOf(handler));
    } else {
      out += page.substr(open, close + 1 - open);
    }
    at = close + 1;
  }
  return out + page.substr(at);
}

// True when `position` lies inside a script element of `page`.
bool InsideScript(const std::string& page, std::size_t position) {
  const std::size_t open = page.rfind("<script", position);
  if (open == std::string::npos) return false;
  const std::size_t close = page.find("</script>", open);
  return close != std::string::npos && close > position;
}

class TemplatesTest : public PageTest {};

TEST_F(TemplatesTest, EveryPageTagIsInPlaceInTheExpectedOrder) {
  for (const char* name : kPages) {
    const std::string page = Template(name);
    ASSERT_FALSE(page.empty()) << name;
    for (int i = 0; i < 22; ++i) {
      const std::string tag = Tag(pages::tagHandlerTable[i].name);
      const bool comparison = std::strstr(pages::tagHandlerTable[i].name, "Compare") != nullptr ||
                              std::string(pages::tagHandlerTable[i].name) == "StringNVKQDXWACR";
      EXPECT_EQ(page.find(tag) != std::string::npos, !comparison) << name << " " << tag;
    }
    const auto at = [&](const char* tag) { return page.find(Tag(tag)); };
    EXPECT_LT(at("StringNVKQDXWARefresh"), at("StringNVKQDXWADeviceTable")) << name;
    EXPECT_LT(at("StringNVKQDXWARefresh"), at("StringNVKQDXWAJumpTo")) << name;
    EXPECT_LT(at("StringNVKQDXWADeviceTable"), at("StringNVKQDXWABeginTesting")) << name;
    // The refresh directive takes effect in the head in every browser.
    EXPECT_LT(at("StringNVKQDXWARefresh"), page.find("</head>")) << name;
    for (const char* scripted : {"StringNVKQDXWAJumpTo", "StringNVKQDXWABeginTesting",
                                 "StringNVKQDXWACancelTesting", "StringNVKQDXWAPasswordSubmit",
                                 "StringNVKQDXWAPasswordCancel", "StringNVKQDXWAPasswordExists"}) {
      EXPECT_TRUE(InsideScript(page, at(scripted))) << name << " " << scripted;
    }
    EXPECT_LT(page.find("function BeginTesting(form) {"), at("StringNVKQDXWABeginTesting"));
    EXPECT_LT(page.find("function CancelTesting() {"), at("StringNVKQDXWACancelTesting"));
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos) << name;
    // The selection script's relative test request must reach the main page from every page,
    // and JumpTo's "#OverallTestResults" must stay a jump within the page: no base element.
    EXPECT_NE(page.find("new URL(location, window.location.origin + \"/QDX\")"), std::string::npos)
        << name;
    EXPECT_EQ(page.find("<base"), std::string::npos) << name;
    EXPECT_NE(page.find("\"browserLanguage\""), std::string::npos) << name;
    EXPECT_NE(page.find("window.navigate = function"), std::string::npos) << name;
    // The password-entry control follows the form it replaces the PasswordBox object of.
    EXPECT_LT(at("StringNVKQDXWAPasswordForm"), page.find("<script id=\"password-control\">"))
        << name;
    EXPECT_NE(page.find("var key = [3, 6, 1, 5, 2];"), std::string::npos) << name;
    // Template text is not a format; keep it free of percent signs all the same.
    EXPECT_EQ(page.find('%'), std::string::npos) << name;
  }
}

TEST_F(TemplatesTest, RenderingReplacesEveryTagOfTheTable) {
  WriteFile(state::agentPaths.remIniPath,
            "[Diagnostics]\r\nQDXFrontEndVersion=5.1\r\n"
            "[Disk0]\r\nTitle=Disk\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=QUICK\r\n"
            "1Description=Quick test\r\n");
  WriteFile(state::agentPaths.rstatIniPath,
            "[Overall]\nNumberOfTests=1\nPercentComplete=100\nStatus=Passed\n");
  WriteFile(state::agentPaths.webAgentIniPath, "[Remote Tests]\n1=Disk0, QUICK\n");
  WithLanguage();
  const std::string page = Render(Template("NVKQDXWA.HTM"));
  for (const platform::TagTableEntry* entry = pages::tagHandlerTable; entry->name; ++entry) {
    EXPECT_EQ(page.find(Tag(entry->name)), std::string::npos) << entry->name;
  }
  EXPECT_NE(page.find("<title>Quillon</title>"), std::string::npos);
  EXPECT_NE(page.find("Tessara Version 5.1"), std::string::npos);
  EXPECT_NE(page.find("<TABLE BORDER=0 WIDTH=100%>"), std::string::npos);
  EXPECT_NE(page.find("NAME=D_1"), std::string::npos);
  EXPECT_NE(page.find("<A NAME=\"OverallTestResults\">Previous Overall Test Results</A>"),
            std::string::npos);
  // The server's own tags of the banner are left for the server.
  EXPECT_NE(page.find("<!.StringSystemName>"), std::string::npos);
  EXPECT_EQ(page.find("REFRESH"), std::string::npos);
}

TEST_F(TemplatesTest, PageWithoutALanguageCarriesTheRedirect) {
  const std::string page = Render(Template("NVKQDXWA.HTM"));
  EXPECT_NE(page.find("<title> </title>"), std::string::npos);
  EXPECT_NE(page.find("mydest += window.navigator.browserLanguage;"), std::string::npos);
  EXPECT_TRUE(InsideScript(page, page.find("location=mydest;")));
}

}  // namespace
}  // namespace pages_test
