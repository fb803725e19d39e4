// The comparison engine's entry: runs the stages in order and writes the halves.
#include "compare/side_by_side_diff.h"

#include <memory>
#include <new>

#include "compare/diff_stages.h"

namespace compare {

namespace {

constexpr int kIdentical = 0;
constexpr int kDifferent = 1;
constexpr int kTrouble = 2;

}  // namespace

int SideBySideDiff::compareFiles(std::string_view leftPath, std::string_view rightPath) {
  // A comparison larger than memory ends as a failure instead of taking the agent down.
  const std::unique_ptr<diff::DiffWork> work(new (std::nothrow) diff::DiffWork);
  if (work == nullptr) return kTrouble;
  int result = kTrouble;
  try {
    work->exactMode = exactMode;
    if (diff::loadTexts(*work, leftPath, rightPath)) {
      diff::trimCommonEnds(*work);
      diff::classifyLines(*work);
      diff::pruneUnmatchedLines(*work);
      diff::alignKeptLines(*work);
      diff::slideChangeRuns(*work);
      diff::collectChanges(*work);
      if (work->script.empty()) {
        identicalFlag = true;
        result = kIdentical;
      } else {
        identicalFlag = false;
        diff::writeAlignedHalves(*work, {leftOutput, rightOutput, halfWidth});
        result = kDifferent;
      }
      if (work->text[0].missingNewline || work->text[1].missingNewline) result = kTrouble;
    }
  } catch (const std::bad_alloc&) {
    result = kTrouble;
  }
  return result;
}

}  // namespace compare
