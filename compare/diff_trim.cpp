// Comparison stage 2: the identical prefix and suffix, which cost no alignment work, and the
// tables of line starts.
#include <algorithm>
#include <cstring>

#include "compare/diff_stages.h"

namespace compare::diff {

namespace {

bool AtLineStart(const char* buffer, std::size_t position) {
  return position == 0 || buffer[position - 1] == '\n';
}

// First position where the buffers differ, or the shorter length; a machine word at a time.
std::size_t CommonPrefixBytes(const char* a, const char* b, std::size_t shorter) {
  std::size_t i = 0;
  while (i + sizeof(std::uint64_t) <= shorter) {
    std::uint64_t wordA;
    std::uint64_t wordB;
    std::memcpy(&wordA, a + i, sizeof wordA);
    std::memcpy(&wordB, b + i, sizeof wordB);
    if (wordA != wordB) break;
    i += sizeof(std::uint64_t);
  }
  while (i < shorter && a[i] == b[i]) ++i;
  return i;
}

// Appends the start of every line beginning in [from, to) and returns how many. Line feeds
// are found a machine word at a time: configuration lines are short, and a library search per
// line would cost a call for every twenty bytes.
int RecordLineStarts(const char* buffer, std::size_t from, std::size_t to,
                     std::vector<std::size_t>& starts) {
  if (from >= to) return 0;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t kFeeds = 0x0A0A0A0A0A0A0A0Aull;
  int count = 1;
  starts.push_back(from);
  auto feedAt = [&](std::size_t position) {
    if (position + 1 < to) {
      starts.push_back(position + 1);
      ++count;
    }
  };
  std::size_t i = from;
  for (; i + sizeof(std::uint64_t) <= to; i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, buffer + i, sizeof word);
    const std::uint64_t x = word ^ kFeeds;  // line feeds become zero bytes
    // The high bit of exactly each zero byte (no borrow between bytes).
    std::uint64_t zeros = ~(((x & kLow7) + kLow7) | x | kLow7);
    while (zeros != 0) {
      feedAt(i + static_cast<std::size_t>(__builtin_ctzll(zeros)) / 8);
      zeros &= zeros - 1;
    }
  }
  for (; i < to; ++i) {
    if (buffer[i] == '\n') feedAt(i);
  }
  return count;
}

}  // namespace

void trimCommonEnds(DiffWork& work) {
  LoadedText& left = work.text[0];
  LoadedText& right = work.text[1];
  const std::size_t leftLength = left.byteCount;
  const std::size_t rightLength = right.byteCount;

  std::size_t prefix =
      CommonPrefixBytes(left.buffer, right.buffer, std::min(leftLength, rightLength));
  while (prefix > 0 && left.buffer[prefix - 1] != '\n') --prefix;
  left.prefixEnd = right.prefixEnd = prefix;

  std::size_t leftTail = leftLength;
  std::size_t rightTail = rightLength;
  const std::size_t leftLimit = prefix + (leftLength > rightLength ? leftLength - rightLength : 0);
  while (leftTail > leftLimit && left.buffer[leftTail - 1] == right.buffer[rightTail - 1]) {
    --leftTail;
    --rightTail;
  }
  if (!AtLineStart(left.buffer, leftTail) || !AtLineStart(right.buffer, rightTail)) {
    const void* feed = std::memchr(left.buffer + leftTail, '\n', leftLength - leftTail);
    std::size_t next =
        feed == nullptr
            ? leftLength
            : static_cast<std::size_t>(static_cast<const char*>(feed) - left.buffer) + 1;
    rightTail += next - leftTail;
    leftTail = next;
  }
  left.suffixBegin = leftTail;
  right.suffixBegin = rightTail;

  // Line tables sized from the expected line length (32 bytes when unknown); vectors double.
  left.lineStart.reserve(leftLength / 32 + 5);
  const int prefixLines = RecordLineStarts(left.buffer, 0, prefix, left.lineStart);
  left.prefixLines = right.prefixLines = prefixLines;
  const std::size_t average =
      prefixLines >= 10 ? std::max<std::size_t>(1, prefix / (prefixLines - 1)) : 32;
  right.lineStart.reserve(prefixLines + 5 + (rightLength - prefix) / average);
  right.lineStart.assign(left.lineStart.begin(), left.lineStart.end());

  for (LoadedText* text : {&left, &right}) {
    text->comparedLines =
        RecordLineStarts(text->buffer, prefix, text->suffixBegin, text->lineStart);
    text->totalLines = text->comparedLines + RecordLineStarts(text->buffer, text->suffixBegin,
                                                              text->byteCount, text->lineStart);
    text->lineStart.push_back(text->byteCount);
    text->changedStorage.assign(static_cast<std::size_t>(text->comparedLines) + 2, 0);
  }
}

}  // namespace compare::diff
