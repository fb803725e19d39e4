// Tests of the line comparison engine: the rows it writes for the cases that shape them, and a
// property check on generated pairs.
#include "compare/side_by_side_diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "compare/diff_stages.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// Everything one comparison yields: the value compareFiles returns, the engine's identicalFlag
// afterwards, and the full text of both difference files. result starts at -1 so an untouched
// Outcome matches none of the 0, 1 or 2 the tests expect.
struct Outcome {
  int result = -1;
  bool identical = false;
  std::string left;
  std::string right;
};

// The engine leaves each output positioned after its last write, so the file is rewound before
// reading. Blocks are appended with their byte count, so NUL bytes in a row survive, as the
// NulBytesAreOrdinary case needs.
std::string ReadBack(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char block[4096];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  return text;
}

// Each call writes both texts into a new scratch directory and builds a fresh engine. The engine
// writes to two temporary files opened for update, which are read back and then closed, so a quick
// run and an exact run of the same pair start alike.
Outcome Compare(const std::string& leftText, const std::string& rightText, bool exactMode = false) {
  ScratchDirectory dir;
  WriteFile(dir.file("left.log"), leftText);
  WriteFile(dir.file("right.log"), rightText);
  compare::SideBySideDiff engine;
  engine.exactMode = exactMode;
  engine.leftOutput = std::tmpfile();
  engine.rightOutput = std::tmpfile();
  Outcome outcome;
  outcome.result = engine.compareFiles(dir.file("left.log"), dir.file("right.log"));
  outcome.identical = engine.identicalFlag;
  outcome.left = ReadBack(engine.leftOutput);
  outcome.right = ReadBack(engine.rightOutput);
  std::fclose(engine.leftOutput);
  std::fclose(engine.rightOutput);
  return outcome;
}

// Numbered lines, each ending in a line feed: count 2 with stem k gives k0 and k1, and a count of
// zero gives an empty text.
std::string Lines(int count, const std::string& stem) {
  std::string text;
  for (int i = 0; i < count; ++i) text += stem + std::to_string(i) + "\n";
  return text;
}

// Both expected halves empty stands for a comparison the engine should report as identical.
struct RowCase {
  const char* name;
  std::string left;
  std::string right;
  int result;
  std::string leftRows;
  std::string rightRows;
};

// gtest prints only the case name for a parameter, so a failure names the case instead of dumping
// inputs such as the 300-character line.
void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.name;
}

class RowCases : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowCases, WritesTheExpectedHalves) {
  const RowCase& c = GetParam();
  Outcome got = Compare(c.left, c.right);
  EXPECT_EQ(got.result, c.result);
  // identicalFlag follows whether rows were written, not the result: MissingFinalNewlineOnly
  // returns 2 yet is identical, while MissingFinalNewlineWithChange returns 2 and is not.
  EXPECT_EQ(got.identical, c.leftRows.empty() && c.rightRows.empty());
  EXPECT_EQ(got.left, c.leftRows);
  EXPECT_EQ(got.right, c.rightRows);
}

// kLong300 is longer than the 158 columns a row keeps; kWide fills exactly 158, so a change in
// column 159 leaves both rows alike while the left one still carries the change mark.
const std::string kLong300 = std::string(300, 'A');
const std::string kWide = std::string(158, 'W');

// Row notation the cases pin down: a changed pair ends its left row with a form feed, a left line
// with no partner ends with '<' opposite an empty right row, and a right line with no partner
// shows '>' on the left. A left file without a final line feed gives 2 even when rows are written;
// CRLF counts as LF, a lone CR does not, and Ctrl-Z ends the input.
INSTANTIATE_TEST_SUITE_P(
    Engine, RowCases,
    ::testing::Values(
        RowCase{"Identical", "a\nb\nc\n", "a\nb\nc\n", 0, "", ""},
        RowCase{"BothEmpty", "", "", 0, "", ""},
        RowCase{"EmptyLeft", "", "x\ny\n", 1, ">\n>\n", "x\ny\n"},
        RowCase{"EmptyRight", "x\ny\n", "", 1, "x<\ny<\n", "\n\n"},
        RowCase{"MissingFinalNewlineOnly", "a\nb", "a\nb\n", 2, "", ""},
        RowCase{"MissingFinalNewlineWithChange", "a\nb", "a\nc\n", 2, "a\nb\f\n", "a\nc\n"},
        RowCase{"CrLfAgainstLf", "a\r\nb\r\n", "a\nb\n", 0, "", ""},
        RowCase{"LoneCarriageReturnKept", "a\rb\n", "a\nb\n", 1, "a\rb\f\n>\n", "a\nb\n"},
        RowCase{"CtrlZEndsTheFile", "a\nb\n\x1Atrailing junk", "a\nb\n", 0, "", ""},
        RowCase{"OneByThree", "a\nX\nb\n", "a\nP\nQ\nR\nb\n", 1, "a\nX\f\n>\n>\nb\n",
                "a\nP\nQ\nR\nb\n"},
        RowCase{"ThreeByOne", "a\nP\nQ\nR\nb\n", "a\nX\nb\n", 1, "a\nP\f\nQ<\nR<\nb\n",
                "a\nX\n\n\nb\n"},
        RowCase{"InsertedCopyAtLowerPosition", "P\nQ\nR\n", "P\nQ\nQ\nR\n", 1, "P\nQ\n>\nR\n",
                "P\nQ\nQ\nR\n"},
        RowCase{"LongLineClippedTo158", kLong300 + "\n", "B\n", 1, std::string(158, 'A') + "\f\n",
                "B\n"},
        RowCase{"ControlBytesTakeNoColumn", "\t" + kLong300 + "\n", "B\n", 1,
                "\t" + std::string(158, 'A') + "\f\n", "B\n"},
        RowCase{"ChangeAfterColumn158", kWide + "x\nz\n", kWide + "y\nz\n", 1, kWide + "\f\nz\n",
                kWide + "\nz\n"},
        RowCase{"EmptyRightLineWritesNothing", "a\nb\n", "a\n\n", 1, "a\nb\f\n", "a\n\n"},
        RowCase{"NulBytesAreOrdinary", std::string("a\0b\n", 4), std::string("a\0c\n", 4), 1,
                std::string("a\0b\f\n", 5), std::string("a\0c\n", 4)},
        // Sliding: the search deletes the first k0 and inserts k3 and a k0; the deletion is
        // moved back to end where the insertion of k3 ends, so that k0 and k3 form one
        // changed pair instead of a deletion and an insertion on rows of their own.
        RowCase{"SlidingPairsAChangeWithTheOtherSidesChange", "k0\nk0\nk1\nk0\nk0\n",
                "k3\nk0\nk1\nk0\nk0\nk0\n", 1, "k0\f\nk0\nk1\n>\nk0\nk0\n",
                "k3\nk0\nk1\nk0\nk0\nk0\n"},
        // Pruning: X occurs three times on the right, not more than the threshold for short
        // files, so it stays in the search among lines that have no match and pairs with an X.
        RowCase{"PruningKeepsALineThatIsNotCommonEnough", "a\nb\nc\nd\nX\ne\nf\ng\nh\n",
                "X\ni\nX\nj\nX\n", 1, "a<\nb<\nc<\nd<\nX\ne\f\nf\f\ng\f\nh\f\n",
                "\n\n\n\nX\ni\nX\nj\nX\n"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// Only the changed line's row gets the form feed; every other line of the 5000 is copied unmarked,
// so the right half equals the right input.
TEST(Engine, OneChangedLineInALongFileGivesOneMarkedRow) {
  std::string left = Lines(5000, "Key: value ");
  std::string right = left;
  // 16 is the length of this line with its line feed; the numbers stop at 4999, so the text occurs
  // once and the line count is kept.
  right.replace(right.find("Key: value 2500\n"), 16, "Key: other 2500\n");
  Outcome got = Compare(left, right);
  ASSERT_EQ(got.result, 1);
  std::string expectedLeft = left;
  expectedLeft.replace(expectedLeft.find("Key: value 2500\n"), 16, "Key: value 2500\f\n");
  EXPECT_EQ(got.left, expectedLeft);
  EXPECT_EQ(got.right, right);
}

// Below the cost limit's floor the search never settles for a good split: a difference of this
// size comes out exactly as in exact mode (a lower floor marks extra rows here). The pair is
// made from the raw generator so that every standard library gives the same lines.
TEST(Engine, DifferenceBelowTheCostLimitIsMinimal) {
  for (const unsigned seed : {10u, 20u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    constexpr unsigned kLines = 600;
    constexpr unsigned kVocabulary = 150;
    std::vector<std::string> left;
    for (unsigned i = 0; i < kLines; ++i) {
      left.push_back("Key" + std::to_string(random() % kVocabulary) + ": v");
    }
    std::vector<std::string> right = left;
    for (int edit = 0; edit < 600; ++edit) {
      // at ranges from 0 to the size, so an insertion may append; a deletion or replacement drawn
      // at the size does nothing and that edit is lost.
      const std::size_t at = random() % (right.size() + 1);
      const unsigned kind = random() % 3;
      // New lines end in ": w" rather than ": v", so they never equal an original line, though two
      // new lines may repeat each other.
      const std::string fresh = "Key" + std::to_string(random() % (2 * kVocabulary + 1)) + ": w";
      if (kind == 0 || right.empty()) {
        right.insert(right.begin() + static_cast<long>(at), fresh);
      } else if (at < right.size()) {
        if (kind == 1) {
          right.erase(right.begin() + static_cast<long>(at));
        } else {
          right[at] = fresh;
        }
      }
    }
    std::string leftText, rightText;
    for (const std::string& line : left) leftText += line + "\n";
    for (const std::string& line : right) rightText += line + "\n";
    const Outcome quick = Compare(leftText, rightText);
    const Outcome exact = Compare(leftText, rightText, true);
    ASSERT_EQ(quick.result, 1);
    // Both halves in one boolean, so a failure reports false instead of printing the long
    // difference files.
    EXPECT_TRUE(quick.left == exact.left && quick.right == exact.right);
  }
}

// identicalFlag is set to true before the call and checked afterwards: a file that cannot be
// opened leaves the flag alone and no row is written to either output.
TEST(Engine, UnopenableFileGivesTwoAndWritesNothing) {
  ScratchDirectory dir;
  WriteFile(dir.file("left.log"), "a\n");
  compare::SideBySideDiff engine;
  engine.identicalFlag = true;
  engine.leftOutput = std::tmpfile();
  engine.rightOutput = std::tmpfile();
  EXPECT_EQ(engine.compareFiles(dir.file("left.log"), dir.file("missing.log")), 2);
  EXPECT_TRUE(engine.identicalFlag);
  EXPECT_EQ(ReadBack(engine.leftOutput), "");
  EXPECT_EQ(ReadBack(engine.rightOutput), "");
  std::fclose(engine.leftOutput);
  std::fclose(engine.rightOutput);
}

// From the expected values: 3 gives 509; 98247, three times 32749, still gets 32749, while 98250
// moves to 65521; 3,000,000 gets 1048573.
TEST(Engine, BucketCountsContinuePastTheListForLargeInputs) {
  EXPECT_EQ(compare::diff::BucketCountFor(3), 509u);
  EXPECT_EQ(compare::diff::BucketCountFor(32749u * 3), 32749u);
  EXPECT_EQ(compare::diff::BucketCountFor(32749u * 3 + 3), 65521u);
  EXPECT_EQ(compare::diff::BucketCountFor(3000000), 1048573u);
}

// Splits the two difference files into rows and checks what every reader relies on: each
// line of both inputs appears once, in order, and unmarked rows pair equal lines.
void CheckRowsCoverInputs(const std::vector<std::string>& leftLines,
                          const std::vector<std::string>& rightLines, const Outcome& got) {
  // Cuts the text at each line feed; bytes after the last one form no row, which the check below
  // reports.
  auto split = [](const std::string& text) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        rows.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    EXPECT_EQ(start, text.size()) << "a difference file ends without a line feed";
    return rows;
  };
  // Equal inputs need only result 0 and the identical flag; the row texts are not examined.
  if (leftLines == rightLines) {
    EXPECT_TRUE(got.identical);
    EXPECT_EQ(got.result, 0);
    return;
  }
  ASSERT_EQ(got.result, 1);
  std::vector<std::string> leftRows = split(got.left);
  std::vector<std::string> rightRows = split(got.right);
  ASSERT_EQ(leftRows.size(), rightRows.size());
  std::size_t nextLeft = 0;
  std::size_t nextRight = 0;
  bool sawDeleted = false;
  // Each row is classed by its left half: '>' takes the next right line, a trailing '<' the next
  // left line opposite an empty right half, a trailing form feed one line of each, anything else
  // one equal line of each. Generated lines all start with Key and end in v or w, so none is
  // mistaken for a marker.
  for (std::size_t r = 0; r < leftRows.size(); ++r) {
    const std::string& row = leftRows[r];
    if (row == ">") {
      ASSERT_LT(nextRight, rightLines.size());
      EXPECT_EQ(rightRows[r], rightLines[nextRight++]) << "row " << r;
    } else if (!row.empty() && row.back() == '<') {
      ASSERT_LT(nextLeft, leftLines.size());
      EXPECT_EQ(row.substr(0, row.size() - 1), leftLines[nextLeft++]) << "row " << r;
      EXPECT_EQ(rightRows[r], "") << "row " << r;
      sawDeleted = true;
    } else if (!row.empty() && row.back() == '\f') {
      ASSERT_LT(nextLeft, leftLines.size());
      ASSERT_LT(nextRight, rightLines.size());
      EXPECT_EQ(row.substr(0, row.size() - 1), leftLines[nextLeft++]) << "row " << r;
      EXPECT_EQ(rightRows[r], rightLines[nextRight++]) << "row " << r;
    } else {
      ASSERT_LT(nextLeft, leftLines.size());
      ASSERT_LT(nextRight, rightLines.size());
      EXPECT_EQ(row, leftLines[nextLeft++]) << "row " << r;
      EXPECT_EQ(rightRows[r], rightLines[nextRight++]) << "row " << r;
      EXPECT_EQ(row, rightRows[r]) << "unmarked row " << r << " pairs different lines";
    }
  }
  // Both cursors must reach the end, so no input line is left out of the rows.
  EXPECT_EQ(nextLeft, leftLines.size());
  EXPECT_EQ(nextRight, rightLines.size());
  (void)sawDeleted;
}

// An empty list gives an empty text, the input of the zero-line shape.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Lines from a small vocabulary, so that repeats and confusable matches are common.
std::vector<std::string> RandomLog(std::mt19937& random, int count, int vocabulary) {
  std::vector<std::string> lines;
  std::uniform_int_distribution<int> word(0, vocabulary - 1);
  for (int i = 0; i < count; ++i) lines.push_back("Key" + std::to_string(word(random)) + ": v");
  return lines;
}

// Takes lines by value and returns the edited copy, so the caller's left log is unchanged; edits
// insert, delete or replace as in the minimality test.
std::vector<std::string> RandomEdits(std::mt19937& random, std::vector<std::string> lines,
                                     int edits, int vocabulary) {
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<int> word(0, vocabulary * 2);
  for (int e = 0; e < edits; ++e) {
    // Rebuilt each edit because the size changes; position may equal the size, where an insertion
    // appends and a deletion or replacement is skipped. On an empty list every edit inserts.
    std::uniform_int_distribution<std::size_t> at(0, lines.size());
    std::size_t position = at(random);
    int k = kind(random);
    std::string fresh = "Key" + std::to_string(word(random)) + ": w";
    if (k == 0 || lines.empty()) {
      lines.insert(lines.begin() + static_cast<long>(position), fresh);
    } else if (position < lines.size()) {
      if (k == 1) {
        lines.erase(lines.begin() + static_cast<long>(position));
      } else {
        lines[position] = fresh;
      }
    }
  }
  return lines;
}

TEST(EngineProperty, RowsCoverBothInputsInOrder) {
  std::mt19937 random(20261212);
  struct Shape {
    int lines;
    int vocabulary;
    int edits;
  };
  // Small and repetitive, medium, and large enough for pruning and the cost limit to act.
  const Shape shapes[] = {{0, 3, 3},     {5, 2, 2},         {40, 4, 10},       {200, 20, 30},
                          {800, 5, 300}, {3000, 800, 2000}, {2000, 3000, 4000}};
  // Seven shapes, six rounds and two modes give 84 comparisons; round 5 pairs two independent logs
  // rather than an edited copy.
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 6; ++round) {
      std::vector<std::string> left = RandomLog(random, shape.lines, shape.vocabulary);
      std::vector<std::string> right =
          round == 5 ? RandomLog(random, shape.lines, shape.vocabulary)
                     : RandomEdits(random, left, shape.edits, shape.vocabulary);
      for (bool exact : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "lines " << shape.lines << " round " << round << " exact " << exact);
        CheckRowsCoverInputs(left, right, Compare(Join(left), Join(right), exact));
        // An ASSERT inside CheckRowsCoverInputs only leaves that function, so the test checks for
        // a fatal failure here and stops instead of running the remaining comparisons.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
