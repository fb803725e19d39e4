// The tag table and the handlers of the common page pieces.
#include <cstring>
#include <string>

#include "pages/markup.h"
#include "pages/tag_table.h"
#include "state/agent_paths.h"
#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

using testing_support::WriteFile;

// The table holds 22 entries in the order below and a 23rd whose name and handler are both null,
// which marks its end.
TEST(TagTableTest, HoldsTheTwentyTwoTagsInOrderAndEndsWithANullEntry) {
  const char* const names[] = {
      "StringNVKQDXWARefresh",
      "StringNVKQDXWADeviceTable",
      "StringNVKQDXWAWATitle",
      "StringNVKQDXWAWAVersion",
      "StringNVKQDXWAVersion",
      "StringNVKQDXWACopyright",
      "StringNVKQDXWAHeader",
      "StringNVKQDXWACR",
      "StringNVKQDXWACompareMenu",
      "StringNVKQDXWACompareTable",
      "StringNVKQDXWAJumpTo",
      "StringNVKQDXWAOverallTestResults",
      "StringNVKQDXWAIndividualTestResults",
      "StringNVKQDXWAFailureAnalysis",
      "StringNVKQDXWABeginTesting",
      "StringNVKQDXWACancelTesting",
      "StringNVKQDXWACheckAllTests",
      "StringNVKQDXWAUnCheckAllTests",
      "StringNVKQDXWAPasswordForm",
      "StringNVKQDXWAPasswordCancel",
      "StringNVKQDXWAPasswordSubmit",
      "StringNVKQDXWAPasswordExists",
  };
  for (int i = 0; i < 22; ++i) {
    ASSERT_NE(pages::tagHandlerTable[i].name, nullptr) << i;
    EXPECT_STREQ(pages::tagHandlerTable[i].name, names[i]) << i;
    EXPECT_NE(pages::tagHandlerTable[i].handler, nullptr) << i;
  }
  EXPECT_EQ(pages::tagHandlerTable[22].name, nullptr);
  EXPECT_EQ(pages::tagHandlerTable[22].handler, nullptr);
  // Four spot checks tie positions to specific handlers, so swapping two handlers whose names are
  // valid still fails.
  EXPECT_EQ(pages::tagHandlerTable[0].handler, &pages::RefreshHandler);
  EXPECT_EQ(pages::tagHandlerTable[1].handler, &pages::DeviceTableHandler);
  EXPECT_EQ(pages::tagHandlerTable[10].handler, &pages::JumpToHandler);
  EXPECT_EQ(pages::tagHandlerTable[21].handler, &pages::PasswordExistsHandler);
}

// PageTest supplies the shared request and run state these tests set and the helpers that emit and
// render handler output.
class CommonHandlersTest : public PageTest {};

// The fixture's default state has blankTags set and no language, and in that state each of these
// handlers emits a single space instead of its text.
TEST_F(CommonHandlersTest, WithoutALanguageTheBlankedTagsEmitOneSpace) {
  const platform::TagHandler blanked[] = {
      pages::WATitleHandler,         pages::WAVersionHandler,    pages::VersionHandler,
      pages::CopyrightHandler,       pages::BeginTestingHandler, pages::CheckAllTestsHandler,
      pages::UnCheckAllTestsHandler,
  };
  // A non-empty script is set so the blank output cannot come from an empty one.
  state::beginTestingScript = "alert('x');";
  for (platform::TagHandler handler : blanked) EXPECT_EQ(EmitOf(handler), " ");
}

TEST_F(CommonHandlersTest, LocalizedPiecesWithALanguage) {
  WithLanguage();
  EXPECT_EQ(EmitOf(pages::WATitleHandler), "Quillon");
  EXPECT_EQ(EmitOf(pages::WAVersionHandler), "Version 3.00 (05/31/2002 3:00PM)");
  EXPECT_EQ(EmitOf(pages::CopyrightHandler), "Copyright &copy 2002 Norvak. All rights reserved.");
  // With a language the two check-all pieces emit nothing at all, unlike the single space they
  // emit when blanked.
  EXPECT_EQ(EmitOf(pages::CheckAllTestsHandler), "");
  EXPECT_EQ(EmitOf(pages::UnCheckAllTestsHandler), "");
}

TEST_F(CommonHandlersTest, VersionFollowsTheCatalogKeys) {
  WithLanguage();
  struct Case {
    const char* diagnosticsSection;
    const char* expected;
  };
  // Each case writes only the Diagnostics section: the product name leads, " Version " precedes a
  // version, and the date goes in parentheses, e.g. date 04/02/2002 with time 10:15AM gives
  // "(04/02/2002 10:15AM)".
  const Case cases[] = {
      {"", "Tessara"},
      {"QDXFrontEndVersion=2.1\n", "Tessara Version 2.1"},
      {"QDXFrontEndVersion=2.1\nQDXFrontEndDate=04/02/2002\n", "Tessara Version 2.1 (04/02/2002)"},
      {"QDXFrontEndVersion=2.1\nQDXFrontEndDate=04/02/2002\nQDXFrontEndTime=10:15AM\n",
       "Tessara Version 2.1 (04/02/2002 10:15AM)"},
      // Without a date the time is not read.
      {"QDXFrontEndVersion=2.1\nQDXFrontEndTime=10:15AM\n", "Tessara Version 2.1"},
      {"QDXFrontEndDate=04/02/2002\nQDXFrontEndTime=10:15AM\n", "Tessara (04/02/2002 10:15AM)"},
      // An empty value counts as absent.
      {"QDXFrontEndVersion=\nQDXFrontEndDate=04/02/2002\n", "Tessara (04/02/2002)"},
      // A "%" of the file reaches the browser as written.
      {"QDXFrontEndVersion=100%\n", "Tessara Version 100%%"},
  };
  for (const Case& c : cases) {
    // The catalog is rewritten before each case, so no key carries over from the previous one.
    WriteFile(state::agentPaths.remIniPath, std::string("[Diagnostics]\n") + c.diagnosticsSection);
    EXPECT_EQ(EmitOf(pages::VersionHandler), c.expected) << c.diagnosticsSection;
  }
}

TEST_F(CommonHandlersTest, VersionWithoutACatalogIsTheProductName) {
  WithLanguage();
  // Without the catalog file the handler gives the bare product name.
  EXPECT_EQ(EmitOf(pages::VersionHandler), "Tessara");
}

// The expected banner as emitted; the "%%" in it stands for a single percent sign once rendered.
const char kHeader[] =
    "<body bgcolor=\"#FFFFFF\" background=\"/webbum.gif\">"
    "<CENTER>"
    "<a href=\"/norvak.htm\">"
    "<img src=\"/webhead.gif\" alt=\"Go to Norvak on the Internet\" border=\"0\">"
    "</A><BR>"
    "<TABLE BORDER=0 WIDTH=100%%><TR><TD>"
    "<img src=\"/Qdx/nvkdiag.gif\"><img src=\"/Qdx/nvkqdxag.gif\">"
    "</TD><td align=\"right\"><font size=\"2\" face=\"Arial\"><BR>"
    "<B><!.StringSystemName></B><BR>"
    "\n<SCRIPT LANGUAGE=\"JavaScript\"><!.ObjectIpAddresses>"
    "for(var i = 0;i < NetworkIpAddressCount;i++)\n{\n"
    "document.writeln(\"<b>\" + \nNetworkIpAddresses[i].Address + \n\"</b><br>\");\n}\n"
    "\n</SCRIPT>"
    "<B><!.StringUserAccountName></B><BR>"
    "\n<SCRIPT LANGUAGE=\"JavaScript\">var date = new Date();"
    "document.writeln(date.toLocaleString());\n</SCRIPT>"
    "</FONT></TD></TR></TABLE></CENTER>";

TEST_F(CommonHandlersTest, HeaderIsTheBannerUnlessInLcModeAndIgnoresBlankTags) {
  EXPECT_EQ(EmitOf(pages::HeaderHandler), kHeader);  // blankTags is set: not blanked
  WithLanguage();
  EXPECT_EQ(EmitOf(pages::HeaderHandler), kHeader);
  // Only the lc marker blanks the header; neither blankTags nor the language changes it.
  state::requestState.lcMarker = true;
  EXPECT_EQ(EmitOf(pages::HeaderHandler), " ");
}

TEST_F(CommonHandlersTest, RefreshReloadsThePageWhileARunLasts) {
  // Not blanked: a page without a language still follows the run.
  EXPECT_EQ(EmitOf(pages::RefreshHandler), " ");
  // While a run is going the page reloads every five seconds; the flag is only read, not cleared.
  state::runState.diagnosticsRunning = true;
  EXPECT_EQ(EmitOf(pages::RefreshHandler), "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"5\">");
  EXPECT_TRUE(state::runState.diagnosticsRunning);
}

const char kRedirectHead[] = "var mydest = '/QDX?";
const char kRedirectMiddle[] =
    "LANG=';\n\nmydest += window.navigator.browserLanguage;\n\nmydest += '&URL=';\n"
    "\nmydest += document.location;\n";

// Builds the expected redirect script: lc inserts "LC&" before the LANG parameter and option fills
// OPTION, e.g. Redirect(true, "PASSWORD") ends with "mydest += '&OPTION=PASSWORD';".
std::string Redirect(bool lc, const char* option) {
  return std::string(kRedirectHead) + (lc ? "LC&" : "") + kRedirectMiddle +
         "mydest += '&OPTION=" + option + "';\nlocation=mydest;\n";
}

TEST_F(CommonHandlersTest, JumpToFirstApplyingCaseDecides) {
  struct Case {
    const char* name;
    bool blankTags, lcMarker, passwordRejected, passwordAccepted;
    int setupPasswordSet;
    bool launchFailed, runFinished;
    std::string expected;
  };
  // Checked in order: a rejected password gives the alert; otherwise blankTags gives a redirect
  // whose OPTION is PASSWORD only when lc is set, a password is set and none has been accepted;
  // otherwise a failed launch gives a space; otherwise a finished run scrolls to the results.
  const std::string alert = "alert('Passwords do not match! ');\n";
  const Case cases[] = {
      {"rejected wins over blank", true, true, true, false, 1, true, true, alert},
      {"rejected with language", false, false, true, false, 0, false, false, alert},
      {"blank", true, false, false, false, 0, false, false, Redirect(false, "INSPECT")},
      {"blank lc", true, true, false, false, 0, false, false, Redirect(true, "INSPECT")},
      {"blank lc password", true, true, false, false, 1, false, false, Redirect(true, "PASSWORD")},
      {"blank lc password accepted", true, true, false, true, 1, false, false,
       Redirect(true, "INSPECT")},
      {"blank password without lc", true, false, false, false, 1, false, false,
       Redirect(false, "INSPECT")},
      {"blank wins over run end", true, false, false, false, 0, false, true,
       Redirect(false, "INSPECT")},
      {"launch failed hides run end", false, false, false, false, 0, true, true, " "},
      {"run finished", false, false, false, false, 0, false, true,
       "document.location='#OverallTestResults'"},
      {"nothing", false, false, false, false, 0, false, false, " "},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset state, so flags that JumpTo changes in one case do not reach
    // the next.
    ResetState();
    state::requestState.blankTags = c.blankTags;
    state::requestState.lcMarker = c.lcMarker;
    state::requestState.passwordRejected = c.passwordRejected;
    state::requestState.passwordAccepted = c.passwordAccepted;
    state::requestState.setupPasswordSet = c.setupPasswordSet;
    state::runState.launchFailed = c.launchFailed;
    state::runState.runFinished = c.runFinished;
    EXPECT_EQ(EmitOf(pages::JumpToHandler), c.expected) << c.name;
  }
}

TEST_F(CommonHandlersTest, JumpToScrollsToTheResultsOnceAfterARun) {
  WithLanguage();
  state::runState.runFinished = true;
  EXPECT_EQ(EmitOf(pages::JumpToHandler), "document.location='#OverallTestResults'");
  // JumpTo clears runFinished when it scrolls, so the second call on the same state emits a space.
  EXPECT_FALSE(state::runState.runFinished);
  EXPECT_EQ(EmitOf(pages::JumpToHandler), " ");
}

TEST_F(CommonHandlersTest, CancelTestingIsNotBlankedAndKeepsTheLcMarker) {
  const std::string head = "if(confirm(\"Are you sure you want to cancel?\"))\nlocation=\"/QDX?";
  // Not blanked even without a language; the LANG value is empty, and lc only adds "LC&" before
  // it.
  EXPECT_EQ(EmitOf(pages::CancelTestingHandler), head + "LANG=&OPTION=CANCEL\";\n");
  state::requestState.lcMarker = true;
  EXPECT_EQ(EmitOf(pages::CancelTestingHandler), head + "LC&LANG=&OPTION=CANCEL\";\n");
}

TEST_F(CommonHandlersTest, BeginTestingEmitsTheScriptWithItsPercentSignsKept) {
  WithLanguage();
  // With an empty script the handler emits nothing.
  EXPECT_EQ(EmitOf(pages::BeginTestingHandler), "");
  state::beginTestingScript = "\nTestMsg += \"Disk 100% full\\n\";\n";
  const std::string emitted = EmitOf(pages::BeginTestingHandler);
  // Rendering undoes the doubling, so "100%" comes back exactly as the script holds it.
  EXPECT_EQ(Rendered(emitted), state::beginTestingScript);
}

TEST_F(CommonHandlersTest, InsertedStringsKeepTheirPercentSigns) {
  std::string page = "<TABLE WIDTH=100%%>";
  // AppendInserted escapes the percent signs of the inserted text while the page's own "%%" stays,
  // so after rendering both "100%" and the inserted "%d %s %%" read as written.
  pages::AppendInserted(page, "50% done, %d %s %%");
  EXPECT_EQ(Rendered(page), "<TABLE WIDTH=100%>50% done, %d %s %%");
}

}  // namespace
}  // namespace pages_test
