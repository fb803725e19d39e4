// Comparison stage 4: lines whose class never occurs in the other file cannot be matched and
// are flagged changed at once, which keeps them out of the quadratic-worst-case search; lines
// whose class is very common in the other file are dropped too when they sit inside such runs.
#include "compare/diff_stages.h"

namespace compare::diff {

namespace {

enum Mark : char { kKeep = 0, kDiscard = 1, kProvisional = 2 };

// Near a run's edges the lines most likely pair with the unchanged text around the run, so the
// provisional lines met there are kept: up to this many lines in from the edge...
constexpr int kEdgeReach = 8;
// ...or until this many discards in a row show that the run's inside has been reached.
constexpr int kDiscardsEndingEdge = 3;
// A run in which more than one line in this many is provisional is mostly common lines, not
// unmatched ones: all of its provisional lines are kept for the search.
constexpr int kProvisionalShare = 4;

// A class occurring more often than this in the other file is provisional: 5 below 256 lines,
// doubling for every factor of four, so that frequent lines stay cheap to match on large files.
int ManyThreshold(int lineCount) {
  int many = 5;
  for (int t = lineCount / 64; (t >>= 2) > 0;) many *= 2;
  return many;
}

// Shortest stretch of provisional lines inside a run that is kept apart from the run.
int MinimumStretch(int runLength) {
  int minimum = 1;
  for (int t = runLength / 4; (t >>= 2) > 0;) minimum *= 2;
  return minimum + 1;
}

// Walks into a run from one end (step +1 from its first line, -1 from its last), keeping the
// provisional lines met until a discard lies kEdgeReach or more lines in, or
// kDiscardsEndingEdge discards follow in a row.
void KeepProvisionalNearEdge(std::vector<char>& marks, int edge, int length, int step) {
  int consecutive = 0;
  for (int offset = 0; offset < length; ++offset) {
    char& mark = marks[static_cast<std::size_t>(edge + offset * step)];
    if (offset >= kEdgeReach && mark == kDiscard) break;
    if (mark == kProvisional) {
      consecutive = 0;
      mark = kKeep;
    } else if (mark == kKeep) {
      consecutive = 0;
    } else if (++consecutive == kDiscardsEndingEdge) {
      break;
    }
  }
}

void ResolveRuns(std::vector<char>& marks) {
  const int n = static_cast<int>(marks.size());
  for (int i = 0; i < n; ++i) {
    if (marks[i] == kProvisional) {
      marks[i] = kKeep;
      continue;
    }
    if (marks[i] != kDiscard) continue;
    int end = i;
    while (end < n && marks[end] != kKeep) ++end;
    while (marks[end - 1] == kProvisional) marks[--end] = kKeep;
    const int length = end - i;
    int provisional = 0;
    for (int j = i; j < end; ++j) provisional += marks[j] == kProvisional;
    if (kProvisionalShare * provisional > length) {
      for (int j = i; j < end; ++j) {
        if (marks[j] == kProvisional) marks[j] = kKeep;
      }
    } else {
      const int minimum = MinimumStretch(length);
      for (int j = i; j < end;) {
        if (marks[j] != kProvisional) {
          ++j;
          continue;
        }
        int stretchEnd = j;
        while (stretchEnd < end && marks[stretchEnd] == kProvisional) ++stretchEnd;
        if (stretchEnd - j >= minimum) {
          for (int k = j; k < stretchEnd; ++k) marks[k] = kKeep;
        }
        j = stretchEnd;
      }
      KeepProvisionalNearEdge(marks, i, length, +1);
      KeepProvisionalNearEdge(marks, end - 1, length, -1);
    }
    i = end - 1;
  }
}

}  // namespace

void pruneUnmatchedLines(DiffWork& work) {
  std::vector<int> occurrences[2];
  for (int f = 0; f < 2; ++f) {
    occurrences[f].assign(static_cast<std::size_t>(work.classCount), 0);
    for (int cls : work.text[f].lineClass) ++occurrences[f][cls];
  }
  for (int f = 0; f < 2; ++f) {
    LoadedText& text = work.text[f];
    const std::vector<int>& other = occurrences[1 - f];
    const int n = text.comparedLines;
    std::vector<char> marks(static_cast<std::size_t>(n), kKeep);
    if (!work.exactMode) {
      const int many = ManyThreshold(n);
      for (int k = 0; k < n; ++k) {
        const int count = other[text.lineClass[k]];
        marks[k] = count == 0 ? kDiscard : count > many ? kProvisional : kKeep;
      }
      ResolveRuns(marks);
    }
    char* changed = text.changed();
    text.keptClass.reserve(static_cast<std::size_t>(n));
    text.keptIndex.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      if (marks[k] != kKeep) {
        changed[k] = 1;
      } else {
        text.keptClass.push_back(text.lineClass[k]);
        text.keptIndex.push_back(k);
      }
    }
    text.keptLines = static_cast<int>(text.keptClass.size());
  }
}

}  // namespace compare::diff
