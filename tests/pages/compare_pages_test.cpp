// Tests of the comparison pages: the fragments the three handlers emit, the cached texts, and
// the two frames requested in parallel.
#include "pages/compare_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compare/config_record_comparison.h"
#include "state/agent_paths.h"
#include "state/comparison_state.h"
#include "state/request_state.h"
#include "state/strings.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::AgentSandbox;
using testing_support::WriteFile;

// Record puts this line of 46 underscores under every title line, and the tests expect the line
// just above it ("Section i", "System Memory") to be shown as that section's title.
const std::string kSeparator(46, '_');

// Each emit call's text, by the context value the handler was given.
std::mutex emittedMutex;
// Indexed directly by the context a handler is given; the contexts used below run from 0 to 6, so
// each must stay below 8.
std::vector<std::string> emitted(8);
std::vector<int> emitCount(8);

// The emit function handed to the handlers. It may run on any handler thread, hence the mutex.
// Only the last text per context is kept, and the count lets callers check that there was exactly
// one emit.
void Capture(std::uintptr_t context, const char* text) {
  std::lock_guard<std::mutex> guard(emittedMutex);
  emitted[context] = text;
  ++emitCount[context];
}

std::string Emit(platform::TagHandler handler, std::uintptr_t context = 0) {
  {
    std::lock_guard<std::mutex> guard(emittedMutex);
    emitCount[context] = 0;
  }
  // The lock is released before the handler runs, because Capture takes the same non-recursive
  // mutex and would block forever inside this call.
  EXPECT_EQ(handler(context, Capture), 1);
  std::lock_guard<std::mutex> guard(emittedMutex);
  EXPECT_EQ(emitCount[context], 1);
  return emitted[context];
}

// Search resumes one character after each hit, so overlapping occurrences count: Count("aaa",
// "aa") gives 2.
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Builds a log with a first line and `sections` sections, each with a title, separator, Key line
// and Other line. Only section `changedSection` has "Key: changed"; -1 changes none. `extra` falls
// into the last section. For example, Record(2, 1) differs from Record(2) only in section 1's Key
// line.
std::string Record(int sections, int changedSection = -1, const std::string& extra = "") {
  std::string text = "Configuration record\n";
  for (int i = 0; i < sections; ++i) {
    text += "Section " + std::to_string(i) + "\n" + kSeparator + "\n";
    text += "Key: " + std::string(i == changedSection ? "changed" : "value") + "\n";
    text += "Other: 1\n";
  }
  return text + extra;
}

class PagesTest : public ::testing::Test {
 protected:
  // blankTags starts true so a test can see that building the table clears it; lcMarker false
  // keeps "?LC" out of the links.
  PagesTest() {
    state::requestState.lcMarker = false;
    state::requestState.blankTags = true;
  }
  // The handlers re-send their cached texts, so clearing them and releasing the comparison keeps
  // one test's page from reaching the next. The wait bounds are restored because several tests
  // shorten or lengthen them.
  ~PagesTest() override {
    pages::ReleaseComparison();
    state::compareMenuHtml.clear();
    state::compareTableHtml.clear();
    pages::menuWaitForTable = std::chrono::milliseconds(3000);
    pages::tableWaitForSections = std::chrono::milliseconds(3000);
    state::requestState.lcMarker = false;
  }
  // The base log fills the left column and the now log the right one, as the header cells and the
  // changed rows below show.
  void writeLogs(const std::string& base, const std::string& now) {
    WriteFile(state::agentPaths.baseLogPath, base);
    WriteFile(state::agentPaths.nowLogPath, now);
  }
  // The expected start of every table fragment. Because the emitted text is read as a format,
  // "100%%" reaches the browser as "100%". Call it after setting lcMarker, because the link reads
  // the flag at this moment.
  std::string tableHead() {
    // PageString answers in one shared buffer: each text is copied before the next load.
    const std::string diagnostics = state::PageString(10);
    const std::string title = state::PageString(14);
    const std::string record = state::PageString(16);
    std::string head = "<font size=2 face=Arial><a href=\"/QDX";
    if (state::requestState.lcMarker) head += "?LC";
    head += "\" TARGET=_top>" + diagnostics + "</A><CENTER>" +
            "<TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"><TD ALIGN=LEFT>" +
            "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF><B>" + title + " " + record +
            "</B></FONT></TD></TR></TABLE>" +
            "<table border=\"0\" width=\"100%%\" cellpadding=\"0\" cellspacing=\"0\">\n" +
            "<tr BGCOLOR=\"#006699\">\n";
    // One header cell per log, base first, each showing the file path.
    for (const std::string& path : {state::agentPaths.baseLogPath, state::agentPaths.nowLogPath}) {
      head += "<td width=\"50%%\"><p\nalign=\"center\"><FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF><B>" +
              path + "</B></FONT></td>\n";
    }
    return head + "</tr>\n";
  }

  AgentSandbox sandbox;
};

// The menu with no items: the table is opened and closed with no section rows.
const std::string kEmptyMenu =
    "<CENTER><TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"></TD></TR></TABLE>";

TEST_F(PagesTest, FramesetWithAndWithoutTheLcMarker) {
  const std::string plain = Emit(pages::CompareFramesetHandler);
  EXPECT_EQ(plain,
            "<frameset cols=\"160,*\" frameborder=\"yes\" framespacing=0>\n"
            "  <frame name=\"menuFrame\" src=\"CRMenu.htm\" marginheight=10 marginwidth=5>\n"
            "  <frame name=\"mainFrame\" src=\"CRMain.htm\" marginheight=20 marginwidth=20>\n"
            "</frameset>\n\n<noframes>\n   <SCRIPT LANGUAGE=\"JavaScript\">\n"
            "   location='/QDX/CRMain.htm';\n   </SCRIPT>\n</noframes>\n");
  // With the marker set, both frame sources carry "?LC".
  state::requestState.lcMarker = true;
  const std::string lc = Emit(pages::CompareFramesetHandler);
  EXPECT_NE(lc.find("src=\"CRMenu.htm?LC\" marginheight=10"), std::string::npos);
  EXPECT_NE(lc.find("src=\"CRMain.htm?LC\" marginheight=20"), std::string::npos);
}

// Only section 2's Key line differs between the two logs.
TEST_F(PagesTest, OneChangedLineMarksItsSectionOnly) {
  writeLogs(Record(5), Record(5, 2));
  state::requestState.lcMarker = true;
  pages::BeginNewComparison();
  const std::string table = Emit(pages::CompareTableHandler);
  EXPECT_FALSE(state::requestState.blankTags);
  EXPECT_EQ(table.rfind(tableHead(), 0), 0u) << table;
  // A changed line gets one red row. The left text ends with a blank and the right one does not,
  // as in every left cell below.
  EXPECT_EQ(Count(table, "<tr BGCOLOR=\"#FF0000\">"), 1u);
  EXPECT_NE(table.find("<tr BGCOLOR=\"#FF0000\">\n"
                       "  <td width=\"50%%\" style=\"border-right: thick solid\">"
                       "<FONT FACE=ARIAL SIZE=2 COLOR=#FFFFFF><B>Key: value </B></FONT></td>\n"
                       "  <td width=\"50%%\"><FONT FACE=ARIAL SIZE=2 COLOR=#FFFFFF><B>"
                       "Key: changed</B></FONT></TD></tr>\n"),
            std::string::npos);
  // An unchanged line gets a row with a single left cell and no right cell.
  EXPECT_NE(table.find("<tr>\n  <td width=\"50%%\" style=\"border-right: thick solid\">"
                       "<FONT FACE=ARIAL SIZE=2>Other: 1</FONT></td>\n</tr>\n"),
            std::string::npos);
  // A title row names an anchor, the section index, on the left only. The title keeps its newline.
  EXPECT_NE(table.find("<tr BGCOLOR=\"#006699\">\n<td width=\"50%%\"><p\nalign=\"left\">"
                       "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF><B><A NAME=\"2\">Section 2\n"
                       "</B></FONT></td>\n<td width=\"50%%\"><p\nalign=\"left\">"
                       "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF><B>Section 2\n</B></FONT></td>\n"
                       "</tr>\n"),
            std::string::npos);
  EXPECT_EQ(table.substr(table.size() - 9), "</table>\n");

  const std::string menu = Emit(pages::CompareMenuHandler);
  EXPECT_EQ(Count(menu, "Failed.GIF"), 1u);
  EXPECT_EQ(Count(menu, "OK.GIF"), 4u);
  // Each menu link targets the table anchor with the same index, so "#2" jumps to section 2.
  EXPECT_NE(menu.find("<TR><TD><a href=\"CRMAIN.HTM?LC#2\" TARGET=mainFrame>"
                      "<img src=\"/QDX/Failed.GIF\"><FONT FACE=ARIAL SIZE=2><B>Section 2\n"
                      "</B></FONT></a></td></tr>"),
            std::string::npos);
  EXPECT_NE(menu.find("CRMAIN.HTM?LC#0\""), std::string::npos);
  EXPECT_EQ(menu.rfind("<CENTER><TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"><TR><TD>", 0),
            0u);
  EXPECT_EQ(menu.substr(menu.size() - 18), "</TD></TR></TABLE>");
  // Once both frames have their texts, the comparison object is released.
  EXPECT_EQ(state::currentComparison, nullptr);

  // A reload of either frame re-sends the same text without a comparison object.
  EXPECT_EQ(Emit(pages::CompareTableHandler), table);
  EXPECT_EQ(Emit(pages::CompareMenuHandler), menu);
}

// With identical logs no row is red and every menu item gets the OK icon. The links carry no "?LC"
// because the marker stays false here.
TEST_F(PagesTest, IdenticalLogsShowEverySectionOk) {
  writeLogs(Record(4), Record(4));
  pages::BeginNewComparison();
  const std::string table = Emit(pages::CompareTableHandler);
  EXPECT_EQ(Count(table, "#FF0000"), 0u);
  EXPECT_EQ(Count(table, "<A NAME="), 4u);
  const std::string menu = Emit(pages::CompareMenuHandler);
  EXPECT_EQ(Count(menu, "OK.GIF"), 4u);
  EXPECT_EQ(Count(menu, "Failed"), 0u);
  EXPECT_NE(menu.find("href=\"CRMAIN.HTM#3\""), std::string::npos);
}

// Only the first 30 sections are shown. The change in section 30 is dropped, so no menu item
// fails.
TEST_F(PagesTest, ThirtyOneSectionsShowThirty) {
  writeLogs(Record(31), Record(31, 30));
  pages::BeginNewComparison();
  const std::string table = Emit(pages::CompareTableHandler);
  EXPECT_EQ(Count(table, "<A NAME="), 30u);
  EXPECT_EQ(table.find("Section 30\n</B>"), std::string::npos);
  const std::string menu = Emit(pages::CompareMenuHandler);
  EXPECT_EQ(Count(menu, "<TR><TD>"), 30u);
  EXPECT_EQ(Count(menu, "Failed"), 0u);
}

// The second title, "Memory", is contained in the first, "System Memory". The table shows the
// earlier section's rows twice and never the later section's rows.
TEST_F(PagesTest, LaterTitleContainedInAnEarlierOneShowsTheEarlierRows) {
  const std::string record =
      "System Memory\n" + kSeparator + "\nSlots: 4\nMemory\n" + kSeparator + "\nSize: 64\n";
  writeLogs(record, record);
  pages::BeginNewComparison();
  const std::string table = Emit(pages::CompareTableHandler);
  EXPECT_EQ(Count(table, "Slots: 4"), 2u);
  EXPECT_EQ(Count(table, "Size: 64"), 0u);
}

// Each "%" is doubled and <, > and & become entities, so the log text reaches the browser as
// written.
TEST_F(PagesTest, PercentAndMarkupInLogTextReachTheBrowserAsWritten) {
  writeLogs(Record(2, -1, "Load: 50% <max> & more\n"), Record(2, -1, "Load: 75% <max> & more\n"));
  pages::BeginNewComparison();
  const std::string table = Emit(pages::CompareTableHandler);
  EXPECT_NE(table.find("Load: 50%% &lt;max&gt; &amp; more "), std::string::npos) << table;
  EXPECT_NE(table.find("Load: 75%% &lt;max&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(table.find("50% "), std::string::npos);
  EXPECT_NE(Emit(pages::CompareMenuHandler).find("Failed.GIF"), std::string::npos);
}

// Three non-breaking spaces go before a text that begins with a blank (an indented line, the
// blank left of an inserted row) and before an empty text (the right of a deleted row), so
// that the cell keeps its height and the indentation shows.
TEST_F(PagesTest, IndentedInsertedAndDeletedRowsStartWithThreeSpaces) {
  // In this section the base log deletes "Gone: 1", and the now log inserts "New: 1" after "Keep:
  // 2".
  const std::string head = "Configuration record\nSection 0\n" + kSeparator + "\n  Indented: 1\n";
  writeLogs(head + "Keep: 1\nGone: 1\nKeep: 2\n", head + "Keep: 1\nKeep: 2\nNew: 1\n");
  pages::BeginNewComparison();
  const std::string table = Emit(pages::CompareTableHandler);
  const std::string leftCell = "  <td width=\"50%%\" style=\"border-right: thick solid\">";
  const std::string rightCell = "  <td width=\"50%%\"><FONT FACE=ARIAL SIZE=2 COLOR=#FFFFFF><B>";
  const std::string marked =
      "<tr BGCOLOR=\"#FF0000\">\n" + leftCell + "<FONT FACE=ARIAL SIZE=2 COLOR=#FFFFFF><B>";
  const std::string rows[] = {
      "<tr>\n" + leftCell +
          "<FONT FACE=ARIAL SIZE=2>&nbsp;&nbsp;&nbsp;  Indented: 1</FONT></td>\n</tr>\n",
      marked + "Gone: 1 </B></FONT></td>\n" + rightCell +
          "&nbsp;&nbsp;&nbsp;</B></FONT></TD></tr>\n",
      marked + "&nbsp;&nbsp;&nbsp; </B></FONT></td>\n" + rightCell +
          "New: 1</B></FONT></TD></tr>\n",
  };
  for (const std::string& row : rows) EXPECT_NE(table.find(row), std::string::npos) << row;
  // Exactly three runs: the indented line, the empty right side of the deleted row, and the blank
  // left side of the inserted row.
  EXPECT_EQ(Count(table, "&nbsp;&nbsp;&nbsp;"), 3u) << table;
}

// The now log is never written. A one-hour menu bound makes the test hang if the menu waits
// instead of answering at once.
TEST_F(PagesTest, MissingLogAnswersAtOnceWithTheEmptyShell) {
  WriteFile(state::agentPaths.baseLogPath, Record(3));
  pages::menuWaitForTable = std::chrono::hours(1);
  pages::BeginNewComparison();
  EXPECT_EQ(Emit(pages::CompareTableHandler), tableHead() + "</table>\n");
  EXPECT_EQ(Emit(pages::CompareMenuHandler), kEmptyMenu);
  // Without any comparison both frames answer the same way, the table once it has waited its
  // bound for a menu's dispatch to make one.
  pages::ReleaseComparison();
  // With no comparison, the table waits this bound for a menu to make one, then answers the empty
  // shell; the menu answers at once.
  pages::tableWaitForSections = std::chrono::milliseconds(20);
  EXPECT_EQ(Emit(pages::CompareMenuHandler), kEmptyMenu);
  EXPECT_EQ(Emit(pages::CompareTableHandler), tableHead() + "</table>\n");
}

// Without separator lines there are no sections, so both frames answer with their empty shells.
TEST_F(PagesTest, RecordWithoutSectionsGivesTheShells) {
  writeLogs("no sections\n", "none at all\n");
  pages::BeginNewComparison();
  EXPECT_EQ(Emit(pages::CompareTableHandler), tableHead() + "</table>\n");
  EXPECT_EQ(Emit(pages::CompareMenuHandler), kEmptyMenu);
}

// The menu is handled first, with no table yet. After its 20 ms bound it builds the table itself,
// and that table is then sent to the main frame.
TEST_F(PagesTest, MenuWithoutItsTableAnswersAfterTheBoundAndBuildsTheTable) {
  writeLogs(Record(3), Record(3, 1));
  pages::menuWaitForTable = std::chrono::milliseconds(20);
  pages::BeginNewComparison();
  const std::string menu = Emit(pages::CompareMenuHandler);
  EXPECT_EQ(Count(menu, "Failed.GIF"), 1u);
  // The table built for the menu is the one the main frame then gets.
  const std::string table = Emit(pages::CompareTableHandler);
  EXPECT_EQ(Count(table, "#FF0000"), 1u);
}

// The main frame's request may be handled before the menu's dispatch has made the comparison
// (the first visit of the frameset): the table waits for it, within its bound, instead of
// answering the empty shell, and builds it for the menu.
TEST_F(PagesTest, TableBeforeAnyComparisonWaitsForTheMenusDispatch) {
  // Both bounds are long so that the test fails only on a real hang, not on a slow machine.
  writeLogs(Record(3), Record(3, 1));
  pages::tableWaitForSections = std::chrono::seconds(20);
  pages::menuWaitForTable = std::chrono::seconds(20);
  // The table's thread signals once it holds the page lock, so its request is handled before the
  // menu's.
  std::promise<void> tableHoldsTheLock;
  std::future<int> table = std::async(std::launch::async, [&tableHoldsTheLock] {
    state::PageLockScope scope;
    tableHoldsTheLock.set_value();
    // Context 1 keeps the table's text apart from the menu's context 0.
    return pages::CompareTableHandler(1, Capture);
  });
  tableHoldsTheLock.get_future().wait();
  std::string menu;
  {
    // Taken once the table's request has answered or waits with the lock released.
    state::PageLockScope scope;
    pages::BeginNewComparison();
    menu = Emit(pages::CompareMenuHandler, 0);
  }
  // The main thread could take the lock only if the table released it while waiting; within 20 s
  // the table must finish with the full comparison.
  ASSERT_EQ(table.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(table.get(), 1);
  std::lock_guard<std::mutex> guard(emittedMutex);
  EXPECT_EQ(Count(emitted[1], "<A NAME="), 3u) << emitted[1];
  EXPECT_EQ(Count(emitted[1], "#FF0000"), 1u);
  EXPECT_EQ(Count(menu, "Failed.GIF"), 1u);
}

// Runs the frames like the dispatcher does: under the page lock, a menu request first making a
// new comparison. Returns false when a frame did not finish in time (a hang).
bool OpenFrameset(std::uintptr_t menuContext, std::uintptr_t tableContext, bool menuFirst) {
  std::function<int()> menu = [menuContext] {
    state::PageLockScope scope;
    pages::BeginNewComparison();
    // Recording an empty text first means that a menu text left from an earlier round can never
    // pass the checks.
    Capture(menuContext, "");
    return pages::CompareMenuHandler(menuContext, Capture);
  };
  std::function<int()> table = [tableContext] {
    state::PageLockScope scope;
    return pages::CompareTableHandler(tableContext, Capture);
  };
  // menuFirst only chooses which request's thread is started first; the lock decides which is
  // handled first.
  std::future<int> first = std::async(std::launch::async, menuFirst ? menu : table);
  std::future<int> second = std::async(std::launch::async, menuFirst ? table : menu);
  const auto limit = std::chrono::seconds(20);
  // Gives false if either frame is still running after 20 s or returns anything but 1.
  return first.wait_for(limit) == std::future_status::ready &&
         second.wait_for(limit) == std::future_status::ready && first.get() == 1 &&
         second.get() == 1;
}

TEST_F(PagesTest, ParallelFramesNeverDeadlock) {
  writeLogs(Record(6), Record(6, 4));
  // With a 200 ms bound, a menu handled before its table builds the table itself, so every round's
  // menu is the real one.
  pages::menuWaitForTable = std::chrono::milliseconds(200);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(OpenFrameset(0, 1, round % 2 == 0)) << "round " << round;
    std::lock_guard<std::mutex> guard(emittedMutex);
    // In sequential rounds the menu is always the real one, with section 4 failed.
    EXPECT_EQ(Count(emitted[0], "Failed.GIF"), 1u) << "round " << round;
  }
  // Two browsers at once, and a reload of the main frame while a menu waits.
  std::future<bool> browserA =
      std::async(std::launch::async, [] { return OpenFrameset(2, 3, true); });
  std::future<bool> browserB =
      std::async(std::launch::async, [] { return OpenFrameset(4, 5, false); });
  // A third request reloads the main frame on context 6 while both browsers run.
  std::future<int> reload = std::async(std::launch::async, [] {
    state::PageLockScope scope;
    return pages::CompareTableHandler(6, Capture);
  });
  const auto limit = std::chrono::seconds(30);
  ASSERT_EQ(browserA.wait_for(limit), std::future_status::ready);
  ASSERT_EQ(browserB.wait_for(limit), std::future_status::ready);
  ASSERT_EQ(reload.wait_for(limit), std::future_status::ready);
  EXPECT_TRUE(browserA.get());
  EXPECT_TRUE(browserB.get());
  EXPECT_EQ(reload.get(), 1);
  std::lock_guard<std::mutex> guard(emittedMutex);
  // The checks run on contexts 2 and 4, the two menus.
  for (std::uintptr_t menu : {2u, 4u}) {
    // Each browser's menu is either the real one or, when it lost the race, the empty shell.
    const bool real = Count(emitted[menu], "Failed.GIF") == 1;
    EXPECT_TRUE(real || emitted[menu] == kEmptyMenu) << emitted[menu];
  }
}

}  // namespace
