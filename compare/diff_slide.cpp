// Comparison stages 6 and 7: slides runs of changed lines to a canonical place, then turns the
// flags of both files into the edit script.
#include <algorithm>

#include "compare/diff_stages.h"

namespace compare::diff {

namespace {

// One pass for the file `text` against the flags of `other`. A run moves up as far as equal
// lines allow, then down as far as they allow (merging with runs it meets); a run that can line
// up with a run of changes in the other file is moved back up until it ends where that run
// ends, so that changed pairs come out side by side.
void SlideFile(LoadedText& text, const char* other) {
  char* changed = text.changed();
  const int* cls = text.lineClass.data();
  const int n = text.comparedLines;
  int i = 0;
  int j = 0;
  for (;;) {
    while (i < n && changed[i] == 0) {
      while (other[j] != 0) ++j;
      ++j;
      ++i;
    }
    if (i == n) return;
    int start = i;
    while (changed[i] != 0) ++i;
    while (other[j] != 0) ++j;

    int runLength;
    int corresponding;
    do {
      runLength = i - start;
      while (start > 0 && cls[start - 1] == cls[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1] != 0) --start;
        --j;
        while (other[j] != 0) --j;
      }
      corresponding = other[j - 1] != 0 ? i : n;
      while (i < n && cls[start] == cls[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i] != 0) ++i;
        ++j;
        while (other[j] != 0) {
          ++j;
          corresponding = i;
        }
      }
    } while (runLength != i - start);

    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      --j;
      while (other[j] != 0) --j;
    }
  }
}

}  // namespace

void slideChangeRuns(DiffWork& work) {
  SlideFile(work.text[0], work.text[1].changed());
  SlideFile(work.text[1], work.text[0].changed());
}

void collectChanges(DiffWork& work) {
  const char* left = work.text[0].changed();
  const char* right = work.text[1].changed();
  int i0 = work.text[0].comparedLines;
  int i1 = work.text[1].comparedLines;
  // Both positions step back over one unchanged line each, so they reach -1 together; the
  // guards keep a reading inside the flags whatever happens.
  auto flag = [](const char* flags, int index) { return index >= 0 ? flags[index] : 0; };
  while (i0 >= 0 || i1 >= 0) {
    if (flag(left, i0 - 1) != 0 || flag(right, i1 - 1) != 0) {
      const int line0 = i0;
      const int line1 = i1;
      while (flag(left, i0 - 1) != 0) --i0;
      while (flag(right, i1 - 1) != 0) --i1;
      work.script.push_back(Change{line1 - i1, line0 - i0, i0, i1});
    }
    --i0;
    --i1;
  }
  std::reverse(work.script.begin(), work.script.end());
}

}  // namespace compare::diff
