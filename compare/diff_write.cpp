// Comparison stage 8: writes the aligned rows as the two halves, each clipped to its width.
#include "compare/diff_stages.h"

namespace compare::diff {

namespace {

// The changed-row mark is a form feed. Like the other marks, it is written only to the left half,
// after the left text.
constexpr char kChangedMark = '\f';
constexpr char kInsertedMark = '>';
constexpr char kDeletedMark = '<';
constexpr char kNoMark = ' ';

bool IsPrintable(unsigned char c) {
  return c >= 0x20 && c < 0x7F;
}

class HalfWriter {
 public:
  // A negative width becomes 0, and then no line text is written at all. The counters start at
  // -prefixLines, so the rows of the identical prefix are written as common rows too.
  HalfWriter(const DiffWork& work, const HalfOutputs& outputs)
      : left_(work.text[0]),
        right_(work.text[1]),
        leftOut_(outputs.left),
        rightOut_(outputs.right),
        width_(outputs.halfWidth < 0 ? 0 : static_cast<std::size_t>(outputs.halfWidth)),
        nextLeft_(-left_.prefixLines),
        nextRight_(-right_.prefixLines) {}

  // The script is in forward order. The final call writes the common lines after the last change,
  // the identical suffix among them, up to each file's total.
  void run(const std::vector<Change>& script) {
    for (const Change& change : script) writeChangeRows(change);
    writeCommonRows(left_.totalLines, right_.totalLines);
  }

 private:
  // Deleted and inserted lines are paired one to one as changed rows, and the surplus of the
  // longer side follows alone. For example, 3 deleted lines and 1 inserted line give one changed
  // row and then two '<' rows.
  void writeChangeRows(const Change& change) {
    const int lastLeft = change.firstLeft + change.deleted - 1;
    const int lastRight = change.firstRight + change.inserted - 1;
    writeCommonRows(change.firstLeft, change.firstRight);
    while (nextLeft_ <= lastLeft && nextRight_ <= lastRight) {
      writeRow(nextLeft_++, kChangedMark, nextRight_++);
    }
    while (nextRight_ <= lastRight) writeRow(kNoLine, kInsertedMark, nextRight_++);
    while (nextLeft_ <= lastLeft) writeRow(nextLeft_++, kDeletedMark, kNoLine);
  }

  // The loop stops as soon as either side reaches its limit.
  void writeCommonRows(int leftLimit, int rightLimit) {
    while (nextLeft_ < leftLimit && nextRight_ < rightLimit) {
      writeRow(nextLeft_++, kNoMark, nextRight_++);
    }
  }

  // The left text and the mark go only to the left file, and the right text only to the right
  // file. The line feed goes to both, so each file gets one line per row. An empty right line
  // writes nothing before its feed.
  void writeRow(int leftLine, char mark, int rightLine) {
    streamSelect_ = StreamSelect::leftOnly;
    if (leftLine != kNoLine) writeHalf(left_, leftLine);
    if (mark != kNoMark) emitChar(mark);
    streamSelect_ = StreamSelect::rightOnly;
    if (rightLine != kNoLine && right_.line(rightLine)[0] != '\n') writeHalf(right_, rightLine);
    streamSelect_ = StreamSelect::both;
    emitChar('\n');
  }

  // Every byte before the width is reached is written; only printable 7-bit bytes count a
  // column, so control bytes and multi-byte characters never take room.
  void writeHalf(const LoadedText& text, int line) {
    const char* bytes = text.line(line);
    const std::size_t length = text.lineLength(line);
    std::size_t cut = length;
    if (length > width_) {
      std::size_t column = 0;
      cut = 0;
      while (cut < length && column < width_) {
        if (IsPrintable(static_cast<unsigned char>(bytes[cut]))) ++column;
        ++cut;
      }
    }
    emitBytes(bytes, cut);
  }

  void emitChar(char c) {
    if (streamSelect_ != StreamSelect::rightOnly) leftOut_.put(c);
    if (streamSelect_ != StreamSelect::leftOnly) rightOut_.put(c);
  }

  void emitBytes(const char* bytes, std::size_t count) {
    if (streamSelect_ != StreamSelect::rightOnly) leftOut_.put(bytes, count);
    if (streamSelect_ != StreamSelect::leftOnly) rightOut_.put(bytes, count);
  }

  // The smallest int. It lies below every real line number, since line numbers start at
  // -prefixLines.
  static constexpr int kNoLine = -2147483647 - 1;
  const LoadedText& left_;
  const LoadedText& right_;
  OutputBlock leftOut_;
  OutputBlock rightOut_;
  std::size_t width_;
  int nextLeft_;
  int nextRight_;
  StreamSelect streamSelect_ = StreamSelect::both;
};

}  // namespace

void writeAlignedHalves(const DiffWork& work, const HalfOutputs& outputs) {
  HalfWriter(work, outputs).run(work.script);
}

}  // namespace compare::diff
