// The line comparison engine: aligns two text files and writes them as two parallel halves.
//
// Row k of the left output file is the left file's side of aligned row k and row k of the
// right output file the right file's side. A changed pair ends its left text with a form feed,
// a line only the right file has is ">" on the left, a line only the left file has ends its
// left text with "<" and leaves the right line empty. Each half is clipped to `halfWidth`
// printable columns.
#pragma once

#include <cstdio>
#include <string_view>

namespace compare {

// Printable columns of each half of a row: a configuration record's lines fit in it, and the
// comparison table's two halves side by side still fit a wide browser window.
inline constexpr int kRecordHalfWidth = 158;

namespace diff {
struct DiffWork;
}

class SideBySideDiff {
 public:
  SideBySideDiff() = default;
  virtual ~SideBySideDiff() = default;
  SideBySideDiff(const SideBySideDiff&) = delete;
  SideBySideDiff& operator=(const SideBySideDiff&) = delete;

  // Brings the output of a comparison up to date; the engine itself has nothing to refresh.
  virtual void refresh() {}

  // Compares the two files (read in text mode: CR LF is LF, Ctrl-Z ends a file) and appends
  // the aligned rows to `leftOutput` and `rightOutput`, which the caller has opened. Returns
  // 0 when no line differs (nothing is written, identicalFlag set), 1 when differing rows were
  // written, 2 when a file cannot be opened (nothing written, identicalFlag untouched) or
  // either file lacked its final newline (rows written as if it had one). Needs memory linear
  // in the file sizes; only a failed allocation ends it early, with 2.
  int compareFiles(std::string_view leftPath, std::string_view rightPath);

  std::FILE* leftOutput = nullptr;
  std::FILE* rightOutput = nullptr;
  // Printable columns kept of each half.
  int halfWidth = kRecordHalfWidth;
  // True after compareFiles found no changed line.
  bool identicalFlag = false;
  // Exact mode keeps every line through pruning and never stops the search early: always a
  // minimal alignment, at quadratic cost on large differences.
  bool exactMode = false;
};

}  // namespace compare
