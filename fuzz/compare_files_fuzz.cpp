// Fuzz target: the side-by-side comparison of any two inputs.
//
// Input: a width byte, a mode byte, then the left file, a 0xFF byte, and the right file.
// Checks that both halves have the same number of rows, that an identical result writes
// nothing, and that a file compared with itself has no difference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "compare/side_by_side_diff.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  int result = -1;
  bool identical = false;
  std::string left;
  std::string right;
};

Outcome Compare(const std::string& leftPath, const std::string& rightPath, int width, bool exact) {
  const std::string& scratch = fuzzing::ScratchDirectory();
  const std::string leftOut = scratch + "left.out";
  const std::string rightOut = scratch + "right.out";
  compare::SideBySideDiff diff;
  diff.halfWidth = width;
  diff.exactMode = exact;
  diff.leftOutput = std::fopen(leftOut.c_str(), "wb");
  diff.rightOutput = std::fopen(rightOut.c_str(), "wb");
  FUZZ_CHECK(diff.leftOutput != nullptr && diff.rightOutput != nullptr);
  Outcome outcome;
  outcome.result = diff.compareFiles(leftPath, rightPath);
  outcome.identical = diff.identicalFlag;
  std::fclose(diff.leftOutput);
  std::fclose(diff.rightOutput);
  outcome.left = fuzzing::ReadBytes(leftOut);
  outcome.right = fuzzing::ReadBytes(rightOut);
  return outcome;
}

std::size_t Rows(const std::string& text) {
  std::size_t rows = 0;
  for (char c : text) rows += c == '\n';
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input input(data, size);
  const int width = input.byte();
  const bool exact = (input.byte() & 1) != 0;
  const std::string_view left = input.until('\xFF');
  const std::string_view right = input.rest();

  const std::string& scratch = fuzzing::ScratchDirectory();
  const std::string leftPath = scratch + "left.txt";
  const std::string rightPath = scratch + "right.txt";
  fuzzing::WriteBytes(leftPath, left);
  fuzzing::WriteBytes(rightPath, right);

  const Outcome outcome = Compare(leftPath, rightPath, width, exact);
  FUZZ_CHECK(outcome.result >= 0 && outcome.result <= 2);
  FUZZ_CHECK(Rows(outcome.left) == Rows(outcome.right));
  // Every row ends with its line end.
  FUZZ_CHECK(outcome.left.empty() || outcome.left.back() == '\n');
  FUZZ_CHECK(outcome.right.empty() || outcome.right.back() == '\n');
  if (outcome.result == 0) {
    FUZZ_CHECK(outcome.identical && outcome.left.empty() && outcome.right.empty());
  }
  if (outcome.result == 1) FUZZ_CHECK(!outcome.identical && !outcome.left.empty());

  const Outcome self = Compare(leftPath, leftPath, width, exact);
  FUZZ_CHECK(self.identical && self.left.empty() && self.right.empty());
  return 0;
}
