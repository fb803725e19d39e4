// The results pages: overall summary, individual test lines and failure analysis from small
// fixture files.
#include <string>

#include "pages/tag_table.h"
#include "state/agent_paths.h"
#include "state/run_state.h"
#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

using testing_support::WriteFile;

// Opening of every blue section heading; kHeadingEnd closes it, and each helper below builds its
// expected markup with "%%" where the browser is to see "%".
const char kHeading[] =
    "<TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"><TD ALIGN=LEFT COLSPAN=1>"
    "<FONT FACE=ARIAL SIZE=4 COLOR=#FFFFFF>&nbsp;";
const char kHeadingEnd[] = "</FONT></TD></TR></TABLE>";

// Expected one-cell row holding plain text, as used for overall status lines and failure lines.
std::string Line(const std::string& text) {
  return "<TABLE BORDER=0 WIDTH=100%%><TR><TD ALIGN=LEFT WIDTH=40%%><FONT FACE=ARIAL SIZE=2>" +
         text + "</FONT></TD></TR></TABLE>";
}

// Overall heading with the anchor that page jumps target; phase is "Current" during a test phase
// and "Previous" otherwise, as OverallStatusLine shows.
std::string OverallHeading(const std::string& phase) {
  return std::string(kHeading) + "<A NAME=\"OverallTestResults\">" + phase +
         " Overall Test Results</A>" + kHeadingEnd;
}

std::string IndividualHeading(const std::string& phase) {
  return std::string(kHeading) + phase + " Individual Test Results" + kHeadingEnd;
}

// Expected individual row: the catalog title in bold followed by a colon, the test name, and its
// status in a second cell.
std::string TestLine(const std::string& title, const std::string& name, const std::string& status) {
  return "<TABLE BORDER=0 WIDTH=100%%><TR><TD ALIGN=LEFT WIDTH=40%%><FONT FACE=ARIAL SIZE=2><B>" +
         title + ":</B> " + name + "&nbsp;<TD><FONT FACE=ARIAL SIZE=2>" + status +
         "</TD></FONT></TD></TR></TABLE>";
}

std::string Label(const std::string& text) {
  return "<TABLE BORDER=0 WIDTH=100%%><TR><TD ALIGN=LEFT WIDTH=40%%><B><FONT FACE=ARIAL SIZE=2>" +
         text + ":</B></FONT></TD><TD><FONT FACE=ARIAL SIZE=1></FONT></TD></TR></TABLE>";
}

// Expected block for one error: a label, the line "device: keyword: test failed, error code:
// number - description", a second label and the recommended action; empty fields leave their
// separators in place, as the 127-error test relies on.
std::string Failure(const std::string& device, const std::string& keyword,
                    const std::string& number, const std::string& description,
                    const std::string& action) {
  return Label("Device Failure Information") +
         Line(device + ": " + keyword + ": test failed, error code: " + number + " - " +
              description) +
         Label("Recommended Action") + Line(action);
}

const std::string kFailureHeading =
    std::string(kHeading) + "Failure Analysis and Recommended Repair" + kHeadingEnd;

// The catalog: QUICK is matched late (an earlier QUICK entry has no description), VRAM has no
// description at all, and a title carries a percent sign.
const char kCatalog[] =
    "[Disk0]\r\nTitle=Disk 100%% Drive\r\nNumberOfTests=3\r\n"
    "1Media=0\r\n1Keyword=FULL\r\n1Description=Full surface scan\r\n"
    "2Media=0\r\n2Keyword=QUICK\r\n"
    "3Media=0\r\n3Keyword=QUICK\r\n3Description=Quick test\r\n"
    "[Video]\r\nTitle=Video\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=VRAM\r\n";

// Request copy with keys 1, 2 and 4 and no key 3; the individual results built from it have just
// three rows, in key order.
const char kRequestCopy[] =
    "[Remote Tests]\r\n1=Disk0, QUICK\r\n2=Video, VRAM\r\n4=Disk0, FULL\r\n";

class ResultsTest : public PageTest {
 protected:
  // Every test starts with a language set and the same catalog and request copy; tests rewrite
  // them where they need other contents.
  ResultsTest() {
    WithLanguage();
    WriteFile(state::agentPaths.remIniPath, kCatalog);
    WriteFile(state::agentPaths.webAgentIniPath, kRequestCopy);
  }
  // Status and Errors replace the status file and error file that the handlers read on each
  // emission.
  static void Status(const std::string& text) { WriteFile(state::agentPaths.rstatIniPath, text); }
  static void Errors(const std::string& text) { WriteFile(state::agentPaths.rerrIniPath, text); }
};

// With blankTags set, each of the three handlers emits a single space even though the status file
// has a test count.
TEST_F(ResultsTest, BlankWithoutALanguage) {
  state::requestState.blankTags = true;
  Status("[Overall]\nNumberOfTests=1\n");
  EXPECT_EQ(EmitOf(pages::OverallTestResultsHandler), " ");
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler), " ");
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), " ");
}

// Texts of the exchange files show as text: markup in them adds no element, ends no attribute
// and starts no script, in all three results.
TEST_F(ResultsTest, MarkupInTheFilesShowsAsText) {
  // Carries a quote, an apostrophe, a tag close, a script element and an image with an event
  // attribute, and is written into every field the three handlers read.
  const std::string hostile = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>";
  WriteFile(state::agentPaths.remIniPath,
            "[Disk0]\r\nTitle=" + hostile +
                "\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=QUICK\r\n"
                "1Description=" +
                hostile + "\r\n");
  Status("[Overall]\nNumberOfTests=1\nCompletedTests=" + hostile +
         "\nPercentComplete=100\n"
         "Status=" +
         hostile + "\n[Disk0:QUICK]\nTestComplete=1\nStatus=" + hostile + "\n");
  Errors("[Error List]\nNumberOfErrors=1\n1Device=" + hostile + "\n1Keyword=" + hostile +
         "\n1ErrorNumber=" + hostile + "\n1Description=" + hostile +
         "\n1Recommended Action=" + hostile + "\n");
  // Failure analysis is only built during a test phase, so the phase is set for the error list to
  // be shown.
  state::progressState.testPhase = true;
  for (platform::TagHandler handler :
       {pages::OverallTestResultsHandler, pages::IndividualTestResultsHandler,
        pages::FailureAnalysisHandler}) {
    const std::string page = EmitOf(handler);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
    // Any of these raw sequences would mean some text reached the page unescaped.
    for (const char* raw : {"<script", "<img", "\"'>"}) {
      EXPECT_EQ(page.find(raw), std::string::npos) << raw << " in " << page;
    }
  }
  // The overall Error key takes another path through the overall handler, so it is checked
  // separately.
  Errors("[Overall]\nError=" + hostile + "\n");
  EXPECT_EQ(EmitOf(pages::OverallTestResultsHandler).find("<script"), std::string::npos);
}

// Without NumberOfTests both handlers emit an empty string, not the single space of a blank page.
TEST_F(ResultsTest, NoResultsWithoutNumberOfTests) {
  Status("[Overall]\nCompletedTests=3\nPercentComplete=100\nStatus=Passed\n");
  EXPECT_EQ(EmitOf(pages::OverallTestResultsHandler), "");
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler), "");
}

TEST_F(ResultsTest, OverallStatusLine) {
  struct Case {
    const char* name;
    const char* overall;
    const char* lastPercent;
    bool cancelRequested;
    bool testPhase;
    std::string expected;
  };
  const std::string phaseCurrent = OverallHeading("Current");
  const std::string phasePrevious = OverallHeading("Previous");
  // Traced through the rows: at 60 percent the status shows Running whatever the file says, and a
  // cancel shows Aborted in either phase; the file's Status appears once the percentage is 100,
  // taken from PercentComplete or, when that key is missing, from lastPercentText; with neither it
  // stays Running. Keys missing from the file drop their lines, and a percent sign in the status
  // is doubled.
  const Case cases[] = {
      {"running at 60", "CompletedTests=1\nPercentComplete=60\nStatus=Passed\n", "", false, true,
       phaseCurrent + Line("Number of Tests Completed: 1") + Line("Percent Completed: 60") +
           Line("Status: Running")},
      {"cancelled at 60", "CompletedTests=1\nPercentComplete=60\nStatus=Passed\n", "", true, true,
       phaseCurrent + Line("Number of Tests Completed: 1") + Line("Percent Completed: 60") +
           Line("Status: Aborted")},
      {"finished", "CompletedTests=2\nPercentComplete=100\nStatus=Failed\n", "", false, false,
       phasePrevious + Line("Number of Tests Completed: 2") + Line("Percent Completed: 100") +
           Line("Status: Failed")},
      {"cancelled yet finished", "PercentComplete=100\nStatus=Failed\n", "", true, false,
       phasePrevious + Line("Percent Completed: 100") + Line("Status: Aborted")},
      {"percentage remembered", "Status=Passed\n", "100", false, false,
       phasePrevious + Line("Status: Passed")},
      {"no percentage ever", "Status=Passed\n", "", false, false,
       phasePrevious + Line("Status: Running")},
      {"status with a percent sign", "PercentComplete=100\nStatus=100% passed\n", "", false, false,
       phasePrevious + Line("Percent Completed: 100") + Line("Status: 100%% passed")},
  };
  for (const Case& c : cases) {
    state::requestState.cancelRequested = c.cancelRequested;
    state::progressState.testPhase = c.testPhase;
    state::resultsTexts.lastPercentText = c.lastPercent;
    Status(std::string("[Overall]\nNumberOfTests=2\n") + c.overall);
    EXPECT_EQ(EmitOf(pages::OverallTestResultsHandler), c.expected) << c.name;
    // The handler also keeps its output in overallResultsHtml.
    EXPECT_EQ(state::resultsTexts.overallResultsHtml, c.expected) << c.name;
  }
}

// An Error key in the error file's Overall section replaces the overall results with that text in
// bold and leaves the individual results as an empty bold element, while the error list is still
// shown.
TEST_F(ResultsTest, RunErrorReplacesOverallAndIndividualButNotTheFailures) {
  Status("[Overall]\nNumberOfTests=2\nPercentComplete=100\nStatus=Passed\n");
  Errors(
      "[Overall]\nError=Diagnostics could not start\n"
      "[Error List]\nNumberOfErrors=1\n1Device=Disk\n1Keyword=QUICK\n1ErrorNumber=7\n"
      "1Description=Bad\n1Recommended Action=Replace\n");
  state::progressState.testPhase = true;
  EXPECT_EQ(EmitOf(pages::OverallTestResultsHandler), "<B>Diagnostics could not start</B>");
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler), "<B></B>");
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler),
            kFailureHeading + Failure("Disk", "QUICK", "7", "Bad", "Replace"));
}

TEST_F(ResultsTest, IndividualLinesFromRequestCopyStatusAndCatalog) {
  // Rows follow the request copy: a completed test and a running one each show their Status, and
  // one with neither flag shows Waiting to Run and ignores its Status=Stale.
  Status(
      "[Overall]\nNumberOfTests=4\n"
      "[Disk0:QUICK]\nTestComplete=1\nStatus=Passed\n"
      "[Video:VRAM]\nCurrentlyTesting=1\nStatus=50% done\n"
      "[Disk0:FULL]\nStatus=Stale\n");
  state::progressState.testPhase = true;
  // The catalog file's title already holds two percent signs, which are doubled again to four;
  // Quick test comes from the third catalog entry, and VRAM, lacking a description, stands as its
  // own name.
  const std::string expected =
      IndividualHeading("Current") + TestLine("Disk 100%%%% Drive", "Quick test", "Passed") +
      TestLine("Video", "VRAM", "50%% done") +
      TestLine("Disk 100%%%% Drive", "Full surface scan", "Waiting to Run");
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler), expected);

  // A cancel changes only the waiting row to Aborted; the completed and running rows keep their
  // status.
  state::requestState.cancelRequested = true;
  const std::string aborted = IndividualHeading("Current") +
                              TestLine("Disk 100%%%% Drive", "Quick test", "Passed") +
                              TestLine("Video", "VRAM", "50%% done") +
                              TestLine("Disk 100%%%% Drive", "Full surface scan", "Aborted");
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler), aborted);
  // After rendering, the title shows the two percent signs the catalog file holds.
  EXPECT_NE(Rendered(aborted).find("<B>Disk 100%% Drive:</B>"), std::string::npos);
}

// The keyword is matched in its exact case: an entry that differs only in case names another
// test, even when it comes first.
TEST_F(ResultsTest, CatalogKeywordMatchesInItsExactCase) {
  WriteFile(state::agentPaths.remIniPath,
            "[Disk0]\r\nTitle=Disk\r\nNumberOfTests=2\r\n"
            "1Media=0\r\n1Keyword=quick\r\n1Description=Lower-case test\r\n"
            "2Media=0\r\n2Keyword=QUICK\r\n2Description=Quick test\r\n");
  WriteFile(state::agentPaths.webAgentIniPath, "[Remote Tests]\r\n1=Disk0, QUICK\r\n");
  Status("[Overall]\nNumberOfTests=1\n[Disk0:QUICK]\nTestComplete=1\nStatus=Passed\n");
  // Only entry 2 carries QUICK in that case, so its description is used, under the Previous
  // heading since no test phase is set.
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler),
            IndividualHeading("Previous") + TestLine("Disk", "Quick test", "Passed"));
}

TEST_F(ResultsTest, IndividualLineWithoutCatalogEntryOrCommaKeepsWhatItHas) {
  // Gone has no catalog section, NoComma has no comma and Trailing has nothing after its comma.
  WriteFile(state::agentPaths.webAgentIniPath,
            "[Remote Tests]\r\n1=Gone, PROBE\r\n2=NoComma\r\n3=Trailing,\r\n");
  Status("[Overall]\nNumberOfTests=3\n[Gone:PROBE]\nTestComplete=1\n");
  // The missing device leaves an empty title while keeping the keyword as name; the other two rows
  // get empty title and name, and all three show Waiting to Run.
  const std::string expected =
      IndividualHeading("Previous") + TestLine("", "PROBE", "Waiting to Run") +
      TestLine("", "", "Waiting to Run") + TestLine("", "", "Waiting to Run");
  EXPECT_EQ(EmitOf(pages::IndividualTestResultsHandler), expected);
}

TEST_F(ResultsTest, FailureAnalysisIsBuiltOnlyDuringTheTestPhase) {
  // The second error has only Device and Keyword, so its code, description and action come out
  // empty.
  const std::string errors =
      "[Error List]\nNumberOfErrors=2\n"
      "1Device=Disk0\n1Keyword=QUICK\n1ErrorNumber=1001\n1Description=Seek error\n"
      "1Recommended Action=Replace the drive\n"
      "2Device=Video\n2Keyword=VRAM\n";
  Errors(errors);
  const std::string built = kFailureHeading +
                            Failure("Disk0", "QUICK", "1001", "Seek error", "Replace the drive") +
                            Failure("Video", "VRAM", "", "", "");

  // Outside the test phase the text is left as it was: empty after a launch.
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), "");
  state::progressState.testPhase = true;
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), built);
  // The run has ended: the list built during it stays on the page.
  state::progressState.testPhase = false;
  Errors("[Error List]\nNumberOfErrors=1\n1Device=Other\n");
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), built);
  // No errors listed: the text stays, also during a test phase.
  state::progressState.testPhase = true;
  // A zero count, a missing count and a negative count each leave the list built before.
  for (const char* none : {"[Error List]\nNumberOfErrors=0\n", "[Error List]\n",
                           "[Error List]\nNumberOfErrors=-4\n"}) {
    Errors(none);
    EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), built) << none;
  }
}

// A program that writes its errors and ends within moments leaves no page time to show the test
// phase: once the poll has ended the run, the next rendering builds the list from the error
// file, once, whoever asks for the page.
TEST_F(ResultsTest, FailureAnalysisIsBuiltOnceAfterThePollEndedTheRun) {
  Errors(
      "[Error List]\nNumberOfErrors=1\n1Device=Hard Drive\n1Keyword=Read Test\n"
      "1ErrorNumber=E-7\n1Description=Cannot open the drive\n1Recommended Action=Check it\n");
  const std::string built = kFailureHeading + Failure("Hard Drive", "Read Test", "E-7",
                                                      "Cannot open the drive", "Check it");
  // Sets the flag the poll leaves when it ends a run, with no test phase in effect.
  state::runState.failureListDue = true;

  // A page without a language builds nothing and leaves the list due.
  state::requestState.blankTags = true;
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), " ");
  EXPECT_TRUE(state::runState.failureListDue);

  state::requestState.blankTags = false;
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), built);
  EXPECT_FALSE(state::runState.failureListDue);
  // Built once: later pages show the same list.
  Errors("[Error List]\nNumberOfErrors=1\n1Device=Other\n");
  EXPECT_EQ(EmitOf(pages::FailureAnalysisHandler), built);
}

TEST_F(ResultsTest, FailureAnalysisListsAtMost127Errors) {
  state::progressState.testPhase = true;
  // The count claims 300 errors but only 130 are written; the list stops at 127 entries, the last
  // with empty fields after its device.
  std::string errors = "[Error List]\nNumberOfErrors=300\n";
  for (int n = 1; n <= 130; ++n) {
    errors += std::to_string(n) + "Device=D" + std::to_string(n) + "\n";
  }
  Errors(errors);
  const std::string page = EmitOf(pages::FailureAnalysisHandler);
  std::size_t count = 0;
  // Counts the error blocks by their label, searching again one character past each match.
  for (std::size_t at = page.find("Device Failure Information"); at != std::string::npos;
       at = page.find("Device Failure Information", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 127u);
  EXPECT_NE(page.find(Line("D127: : test failed, error code:  - ")), std::string::npos);
  EXPECT_EQ(page.find("D128"), std::string::npos);
}

// The error file holds "%d", "100%%" and "%s"; after rendering they appear exactly as in the file,
// so the handler doubles every percent sign and none is read as a conversion.
TEST_F(ResultsTest, FailureTextsKeepTheirPercentSigns) {
  state::progressState.testPhase = true;
  Errors(
      "[Error List]\nNumberOfErrors=1\n1Device=Disk\n1Keyword=SMART\n1ErrorNumber=%d\n"
      "1Description=Spare area 100%% used\n1Recommended Action=Back up %s now\n");
  const std::string page = Rendered(EmitOf(pages::FailureAnalysisHandler));
  EXPECT_NE(page.find("error code: %d - Spare area 100%% used"), std::string::npos);
  EXPECT_NE(page.find("Back up %s now"), std::string::npos);
}

}  // namespace
}  // namespace pages_test
