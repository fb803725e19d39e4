// Tests of the comparison cache: when the difference files are recomputed, and how the row
// reader walks them back by section.
#include "compare/config_record_comparison.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::AgentSandbox;
using testing_support::ReadFile;
using testing_support::WriteFile;
namespace fs = std::filesystem;

// The rule line under a section title: forty-six underscores.
const std::string kSeparator(46, '_');

struct Section {
  std::string title;
  std::vector<std::string> lines;
};

// Builds a record with LF ends: a first line, then each section's title, rule and lines.
std::string Record(const std::vector<Section>& sections) {
  std::string text = "Configuration record\n";
  for (const Section& s : sections) {
    text += s.title + "\n" + kSeparator + "\n";
    for (const std::string& line : s.lines) text += line + "\n";
  }
  return text;
}

// Sets a file's last-write time to a fixed number of seconds since 1970.
void SetTime(const std::string& path, std::int64_t seconds) {
  // from_sys turns a system-clock time into the filesystem clock, so the stamp read back is
  // exactly these seconds.
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

class CacheTest : public ::testing::Test {
 protected:
  // Writes both logs and then sets their times. The times are set last because writing a file
  // would change them.
  void writeLogs(const std::string& base, const std::string& now, std::int64_t baseTime,
                 std::int64_t nowTime) {
    WriteFile(paths().baseLogPath, base);
    WriteFile(paths().nowLogPath, now);
    SetTime(paths().baseLogPath, baseTime);
    SetTime(paths().nowLogPath, nowTime);
  }
  // All paths come from state::agentPaths, the same ones the comparison is built with.
  static const state::AgentPaths& paths() { return state::agentPaths; }
  // The stamp stored under [Diff] with the log's path as key, or empty when none was written.
  std::string stamp(const std::string& log) {
    return platform::ReadProfileString("Diff", log, paths().agentIniPath);
  }
  std::string baseDif() { return sandbox.agentFile("BASE.DIF"); }
  std::string nowDif() { return sandbox.agentFile("NOW.DIF"); }
  // A new comparison each time, so nothing in memory carries over between refreshes; only the DIF
  // files and the stamps in the INI file do.
  void refresh() {
    compare::ConfigRecordComparison comparison(paths().baseLogPath, paths().nowLogPath,
                                               paths().agentIniPath);
    comparison.refresh();
  }

  AgentSandbox sandbox;
};

TEST_F(CacheTest, DifferencePathsReplaceTheExtension) {
  // The file name is cut at its first dot and .DIF is added. A dot in a directory is ignored,
  // NOW.old.LOG gives NOW.DIF, a name without a dot just gains .DIF, and .hidden, cut at position
  // 0, gives .DIF.
  compare::ConfigRecordComparison comparison("/a.b/dir/BASE.LOG", "/x/NOW.old.LOG",
                                             "/x/NVKQDXAG.INI");
  EXPECT_EQ(comparison.baseDifFile(), "/a.b/dir/BASE.DIF");
  EXPECT_EQ(comparison.nowDifFile(), "/x/NOW.DIF");
  compare::ConfigRecordComparison bare("/x/NOEXT", "/x/.hidden", "/x/NVKQDXAG.INI");
  EXPECT_EQ(bare.baseDifFile(), "/x/NOEXT.DIF");
  EXPECT_EQ(bare.nowDifFile(), "/x/.DIF");
}

TEST_F(CacheTest, FirstRunWritesBothStampsAndTheRows) {
  // The stamps are the logs' modification times as decimal seconds.
  writeLogs("A\nB\nC\n", "A\nX\nC\n", 1700000000, 1700000100);
  refresh();
  EXPECT_EQ(stamp(paths().baseLogPath), "1700000000");
  EXPECT_EQ(stamp(paths().nowLogPath), "1700000100");
  // In BASE.DIF the changed line B carries a form feed before its line end; NOW.DIF here holds the
  // now log's lines unmarked.
  EXPECT_EQ(ReadFile(baseDif()), "A\nB\f\nC\n");
  EXPECT_EQ(ReadFile(nowDif()), "A\nX\nC\n");
}

TEST_F(CacheTest, UnchangedStampsKeepTheFilesAndTheirTimes) {
  writeLogs("A\nB\n", "A\nC\n", 1700000000, 1700000100);
  refresh();
  // Marked contents and old times show whether the next refresh touches the files.
  WriteFile(baseDif(), "kept base\n");
  WriteFile(nowDif(), "kept now\n");
  SetTime(baseDif(), 1600000000);
  SetTime(nowDif(), 1600000000);
  refresh();
  EXPECT_EQ(ReadFile(baseDif()), "kept base\n");
  EXPECT_EQ(ReadFile(nowDif()), "kept now\n");
  EXPECT_EQ(platform::LastWriteTime(baseDif()), 1600000000);
  EXPECT_EQ(platform::LastWriteTime(nowDif()), 1600000000);
}

TEST_F(CacheTest, StoredValueContainingTheStampCountsAsUnchanged) {
  writeLogs("A\n", "B\n", 1700000000, 1700000100);
  refresh();
  WriteFile(nowDif(), "kept now\n");
  // The stored value 91700000100 is the real stamp 1700000100 with a 9 in front, yet refresh still
  // treats the now log as unchanged.
  ASSERT_EQ(
      platform::WriteProfileString("Diff", paths().nowLogPath, "91700000100", paths().agentIniPath),
      1);
  refresh();
  EXPECT_EQ(ReadFile(nowDif()), "kept now\n");
}

TEST_F(CacheTest, ChangedLogOrEmptyNowDifRecomputes) {
  writeLogs("A\n", "B\n", 1700000000, 1700000100);
  refresh();
  // An empty NOW.DIF is recomputed even though both stamps still match.
  WriteFile(nowDif(), "");
  refresh();
  EXPECT_EQ(ReadFile(nowDif()), "B\n");

  // A new now log with a later time is recomputed, and its new stamp is stored.
  WriteFile(paths().nowLogPath, "C\n");
  SetTime(paths().nowLogPath, 1700000200);
  refresh();
  EXPECT_EQ(ReadFile(nowDif()), "C\n");
  EXPECT_EQ(stamp(paths().nowLogPath), "1700000200");
}

TEST_F(CacheTest, IdenticalLogsGiveByteCopies) {
  // CR LF against LF compares equal; each copy keeps its own log's line ends.
  writeLogs("A\r\nB\r\n", "A\nB\n", 1700000000, 1700000100);
  refresh();
  EXPECT_EQ(ReadFile(baseDif()), "A\r\nB\r\n");
  EXPECT_EQ(ReadFile(nowDif()), "A\nB\n");
}

TEST_F(CacheTest, MissingNowLogSetsLogsMissingAndKeepsTheBaseStamp) {
  WriteFile(paths().baseLogPath, "A\n");
  SetTime(paths().baseLogPath, 1700000000);
  compare::ConfigRecordComparison comparison(paths().baseLogPath, paths().nowLogPath,
                                             paths().agentIniPath);
  // loadSections refreshes the cache by itself; no refresh call comes first.
  comparison.loadSections();
  EXPECT_TRUE(comparison.logsAreMissing());
  EXPECT_FALSE(comparison.isSectionsReady());
  // The base log's stamp is stored even though the now log is missing, yet no BASE.DIF is made.
  EXPECT_EQ(stamp(paths().baseLogPath), "1700000000");
  EXPECT_FALSE(testing_support::Exists(baseDif()));
  bool mark = true;
  EXPECT_FALSE(comparison.findSection("A"));
  // With nothing loaded, nextRow returns null and clears the mark it was given.
  EXPECT_EQ(comparison.nextRow(&mark), nullptr);
  EXPECT_FALSE(mark);
}

TEST_F(CacheTest, MissingBaseLogSetsLogsMissing) {
  WriteFile(paths().nowLogPath, "A\n");
  compare::ConfigRecordComparison comparison(paths().baseLogPath, paths().nowLogPath,
                                             paths().agentIniPath);
  comparison.loadSections();
  EXPECT_TRUE(comparison.logsAreMissing());
  // When the base log is missing, no stamp is stored for the now log.
  EXPECT_EQ(stamp(paths().nowLogPath), "");
}

// One row of the two-column view. PrintTo makes gtest show both sides and the mark when a
// comparison fails.
struct Row {
  std::string left;
  std::string right;
  bool mark;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << ::testing::PrintToString(row.left) << " | " << ::testing::PrintToString(row.right)
      << (row.mark ? " marked" : "");
}

// Collects every row of one section. findSection selects the section; then each nextRow call
// returns the left text and fills rowRight and the mark, until it returns null. rowLeftLength must
// equal the left text's length, and the mark must end false.
std::vector<Row> SectionRows(compare::ConfigRecordComparison& comparison,
                             const std::string& title) {
  std::vector<Row> rows;
  if (!comparison.findSection(title)) return rows;
  bool mark = false;
  while (const char* left = comparison.nextRow(&mark)) {
    EXPECT_EQ(static_cast<int>(std::string(left).size()), comparison.rowLeftLength);
    rows.push_back({left, comparison.rowRight, mark});
  }
  EXPECT_FALSE(mark);
  return rows;
}

TEST_F(CacheTest, SectionsAndRowsComeBackOneRowBehind) {
  writeLogs(
      Record({{"Processor", {"Speed: 100", "Cache: 1"}}, {"Memory", {"Size: 64"}}}),
      Record({{"Processor", {"Speed: 200", "Cache: 1", "Cores: 2"}}, {"Memory", {"<Size: 64>"}}}),
      1700000000, 1700000100);
  compare::ConfigRecordComparison comparison(paths().baseLogPath, paths().nowLogPath,
                                             paths().agentIniPath);
  comparison.loadSections();
  ASSERT_TRUE(comparison.isSectionsReady());
  // Titles keep their line end, and the list ends with an empty title.
  EXPECT_EQ(comparison.sectionTitles()[0], "Processor\n");
  EXPECT_EQ(comparison.sectionTitles()[1], "Memory\n");
  EXPECT_EQ(comparison.sectionTitles()[2], "");

  const std::string sep = kSeparator + "\n";
  std::vector<Row> processor = SectionRows(comparison, "Processor\n");
  // Rows begin with the rule line under the title. A changed base line's form feed comes back as a
  // trailing space and marks the row; a line found only in the now log pairs with a base row
  // holding just a space.
  std::vector<Row> expected = {{sep, sep, false},
                               {"Speed: 100 ", "Speed: 200", true},
                               {"Cache: 1", "Cache: 1", false},
                               {" ", "Cores: 2", true}};
  EXPECT_EQ(processor, expected);

  // The section's title line is not a row of the section before it; the file's last row is
  // shown. A line that begins with "<" and ends with ">" is marked, both replaced by spaces.
  std::vector<Row> memory = SectionRows(comparison, "Memory");
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[1], (Row{"Size: 64 ", " Size: 64 ", true}));
  // A title that is not in the record selects nothing and gives no rows.
  EXPECT_TRUE(SectionRows(comparison, "Disk").empty());
}

// Identical logs, one with CR LF line ends, are byte copies: the reader turns CR LF into LF
// before it cuts a line at 511 characters, as a text-mode read does, so both sides cut long
// lines at the same places and every later row keeps its partner.
TEST_F(CacheTest, LongCrLfLinesOfAByteCopyStayPaired) {
  // Lengths of 509, 510 and 511 sit at the cut. With its line end, a 510-character line just fills
  // the 511 characters one read takes; a 511-character line leaves its line end for an empty row;
  // and 600 characters split into 511 and 89.
  const std::string x509(509, 'x'), y510(510, 'y'), z511(511, 'z'), w600(600, 'w');
  const std::string lines = x509 + "\n" + y510 + "\n" + z511 + "\n" + w600 + "\nAfter: 1\n";
  const std::string record = "Configuration record\nLong\n" + kSeparator + "\n" + lines;
  std::string crlf;
  // Turns every LF into CR LF, giving the base log the same lines as the now log with other line
  // ends.
  for (char c : record) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  writeLogs(crlf, record, 1700000000, 1700000100);
  compare::ConfigRecordComparison comparison(paths().baseLogPath, paths().nowLogPath,
                                             paths().agentIniPath);
  comparison.loadSections();
  ASSERT_EQ(ReadFile(baseDif()), crlf);  // the byte copy keeps the log's own line ends

  const std::string sep = kSeparator + "\n";
  const std::vector<Row> expected = {
      {sep, sep, false},
      {x509, x509, false},
      {y510, y510, false},
      {z511, z511, false},
      {"", "", false},  // the line end that follows a line cut at 511
      {w600.substr(0, 511), w600.substr(0, 511), false},
      {w600.substr(511), w600.substr(511), false},
      {"After: 1", "After: 1", false},
  };
  EXPECT_EQ(SectionRows(comparison, "Long"), expected);
}

TEST_F(CacheTest, AtMostThirtySectionsAndTitlelessSeparatorsSkipped) {
  // Two rule lines with no title come first and must be skipped, so Section 0 is the first title.
  std::string record = kSeparator + "\n" + kSeparator + "\n";
  // Thirty-one sections, one more than the thirty kept; index 29 is the last one checked.
  for (int i = 0; i < 31; ++i)
    record += "Section " + std::to_string(i) + "\n" + kSeparator + "\nK: v\n";
  writeLogs(record, record, 1700000000, 1700000100);
  compare::ConfigRecordComparison comparison(paths().baseLogPath, paths().nowLogPath,
                                             paths().agentIniPath);
  comparison.loadSections();
  EXPECT_EQ(comparison.sectionTitles()[0], "Section 0\n");
  EXPECT_EQ(comparison.sectionTitles()[29], "Section 29\n");
  // Identical logs are byte copies: rows carry no marks.
  for (const Row& row : SectionRows(comparison, "Section 3\n")) EXPECT_FALSE(row.mark);
}

}  // namespace
