// The comparison engine's working state and its stages, one per file: load, trim the common
// ends, classify, prune, align, slide, collect, write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "compare/side_by_side_diff.h"

namespace compare::diff {

// One input file, from its bytes to the flags of its changed lines.
struct LoadedText {
  LoadedText() = default;
  LoadedText(const LoadedText&) = delete;
  LoadedText& operator=(const LoadedText&) = delete;
  ~LoadedText() { std::free(buffer); }

  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t byteCount = 0;
  bool missingNewline = false;

  std::size_t prefixEnd = 0;
  std::size_t suffixBegin = 0;
  int prefixLines = 0;
  // lineStart[prefixLines + k] is the start of line k (k from -prefixLines); the entry after
  // the last line holds byteCount.
  std::vector<std::size_t> lineStart;
  int comparedLines = 0;
  int totalLines = 0;

  std::vector<int> lineClass;
  std::vector<int> keptClass;
  std::vector<int> keptIndex;
  int keptLines = 0;
  // comparedLines + 2 flags; changed()[-1] and changed()[comparedLines] stay 0.
  std::vector<char> changedStorage;

  char* changed() { return changedStorage.data() + 1; }
  const char* line(int k) const { return buffer + lineStart[prefixLines + k]; }
  // Length of line k without its line feed.
  std::size_t lineLength(int k) const {
    return lineStart[prefixLines + k + 1] - lineStart[prefixLines + k] - 1;
  }
};

// One node of the edit script; line numbers count from the first line after the prefix.
struct Change {
  int inserted = 0;
  int deleted = 0;
  int firstLeft = 0;
  int firstRight = 0;
};

struct Partition {
  int splitLeft = 0;
  int splitRight = 0;
  bool loExact = false;
  bool hiExact = false;
};

// Where emitChar writes.
enum class StreamSelect { both, leftOnly, rightOnly };

// Output to one difference file, gathered in a block so that a row costs no system call.
class OutputBlock {
 public:
  explicit OutputBlock(std::FILE* file)
      : file_(file), bytes_(std::make_unique<char[]>(kBlockBytes)) {}
  OutputBlock(const OutputBlock&) = delete;
  OutputBlock& operator=(const OutputBlock&) = delete;
  ~OutputBlock() { flush(); }

  void put(char c) {
    if (used_ == kBlockBytes) flush();
    bytes_[used_++] = c;
  }
  void put(const char* data, std::size_t count) {
    while (count > 0) {
      if (used_ == kBlockBytes) flush();
      const std::size_t room = kBlockBytes - used_;
      const std::size_t part = count < room ? count : room;
      std::memcpy(bytes_.get() + used_, data, part);
      used_ += part;
      data += part;
      count -= part;
    }
  }
  void flush() {
    // Write errors are not the engine's to report: the caller sees a short difference file.
    if (file_ != nullptr && used_ > 0) (void)std::fwrite(bytes_.get(), 1, used_, file_);
    used_ = 0;
  }

 private:
  // Large enough that writing a row is a copy, small enough to stay in cache.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::FILE* file_;
  std::unique_ptr<char[]> bytes_;
  std::size_t used_ = 0;
};

struct DiffWork {
  LoadedText text[2];  // 0 = left, 1 = right
  int classCount = 0;
  bool exactMode = false;
  std::vector<Change> script;
};

// Stage 1: reads both files in text mode and normalises their ends. Returns false when a file
// cannot be opened or read into memory.
bool loadTexts(DiffWork& work, std::string_view leftPath, std::string_view rightPath);
// Stage 2: the identical prefix and suffix, and the line tables.
void trimCommonEnds(DiffWork& work);
// Stage 3: one class number per compared line, equal lines sharing a class across both files.
void classifyLines(DiffWork& work);
// Stage 4: flags lines that cannot match as changed and keeps the others for alignment.
void pruneUnmatchedLines(DiffWork& work);
// Stage 5: flags the kept lines that a shortest edit script inserts or deletes.
void alignKeptLines(DiffWork& work);
// Stage 6: moves runs of changed lines to their canonical place.
void slideChangeRuns(DiffWork& work);
// Stage 7: the edit script in forward order.
void collectChanges(DiffWork& work);

struct HalfOutputs {
  std::FILE* left = nullptr;
  std::FILE* right = nullptr;
  int halfWidth = kRecordHalfWidth;
};
// Stage 8: the rows of every line of both files, for a non-empty script.
void writeAlignedHalves(const DiffWork& work, const HalfOutputs& outputs);

// Bucket count of the line-class table for `classCapacity` line slots: the first prime of the
// table not below classCapacity / 3.
std::size_t BucketCountFor(std::size_t classCapacity);

}  // namespace compare::diff
