// The comparison cache: stamps in NVKQDXAG.INI decide when BASE.DIF and NOW.DIF are recomputed;
// a row reader walks them back section by section.
#include "compare/config_record_comparison.h"

#include <cstring>

#include "platform/files.h"
#include "platform/profile.h"

namespace compare {

namespace {

constexpr const char* kStampSection = "Diff";
// A stored stamp is read with the size the agent has always used for it.
constexpr std::uint32_t kStampValueSize = 256;
constexpr char kEndOfFileByte = 0x1A;

// The log path with the extension of its file name (from the first '.') replaced by ".DIF".
std::string DifferencePath(std::string_view logPath) {
  const std::size_t nameStart = logPath.find_last_of('/') + 1;  // npos + 1 == 0
  const std::size_t dot = logPath.find('.', nameStart);
  return std::string(logPath.substr(0, dot)) + ".DIF";
}

// One line of at most kLineBufferSize - 1 characters, read in text mode: CR LF is LF before the
// line is cut (a CR LF line of 511 bytes or more is cut like its LF twin, not into "...\r" and a
// lone line end), and Ctrl-Z ends the file. False at the end of the file.
bool ReadTextLine(std::FILE* file, char* buffer) {
  std::size_t length = 0;
  while (length < kLineBufferSize - 1) {
    int c = std::getc(file);
    if (c == EOF) break;
    if (c == kEndOfFileByte) {
      (void)std::fseek(file, 0, SEEK_END);  // nothing after Ctrl-Z is read; a failure reads on
      break;
    }
    if (c == '\r') {
      const int next = std::getc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        (void)std::ungetc(next, file);  // one character pushed back is always taken
      }
    }
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[length] = '\0';
  return length > 0;
}

bool ContainsSeparator(const char* line) {
  return std::strstr(line, kSectionSeparator.data()) != nullptr;
}

}  // namespace

ConfigRecordComparison::ConfigRecordComparison(std::string_view baseLog, std::string_view nowLog,
                                               std::string_view stampFile)
    : baseLogPath(baseLog),
      nowLogPath(nowLog),
      baseDifPath(DifferencePath(baseLog)),
      nowDifPath(DifferencePath(nowLog)),
      stampFilePath(stampFile) {}

ConfigRecordComparison::~ConfigRecordComparison() {
  if (leftReader != nullptr) (void)std::fclose(leftReader);  // read-only: nothing to lose
  if (rightReader != nullptr) (void)std::fclose(rightReader);
}

bool ConfigRecordComparison::stampUnchanged(const std::string& logPath, std::string* stamp) {
  const std::int64_t seconds = platform::LastWriteTime(logPath).value_or(0);
  *stamp = std::to_string(static_cast<long>(seconds));
  const std::string stored =
      platform::ReadProfileString(kStampSection, logPath, stampFilePath, kStampValueSize);
  // A stored value that merely contains the stamp counts as the same stamp.
  return stored.find(*stamp) != std::string::npos;
}

void ConfigRecordComparison::refresh() {
  if (!platform::FileExists(baseLogPath)) {
    logsMissing = true;
    return;
  }
  std::string baseStamp;
  const bool baseUnchanged = stampUnchanged(baseLogPath, &baseStamp);
  if (!platform::FileExists(nowLogPath)) {
    logsMissing = true;
    if (!baseUnchanged)
      (void)platform::WriteProfileString(kStampSection, baseLogPath, baseStamp, stampFilePath);
    return;
  }
  std::string nowStamp;
  const bool nowUnchanged = stampUnchanged(nowLogPath, &nowStamp);
  if (baseUnchanged && nowUnchanged && platform::FileExists(baseDifPath) &&
      platform::FileExists(nowDifPath) && platform::FileSize(nowDifPath).value_or(0) > 0) {
    return;
  }

  // A stamp that still matches is withdrawn while the files are rewritten: an agent that dies
  // mid-write must not leave a half NOW.DIF that the next refresh takes for current.
  if (baseUnchanged)
    (void)platform::WriteProfileString(kStampSection, baseLogPath, "", stampFilePath);
  if (nowUnchanged)
    (void)platform::WriteProfileString(kStampSection, nowLogPath, "", stampFilePath);

  leftOutput = platform::OpenFile(baseDifPath, "wb");
  rightOutput = platform::OpenFile(nowDifPath, "wb");
  bool written = leftOutput != nullptr && rightOutput != nullptr;
  if (written) {
    halfWidth = kRecordHalfWidth;
    (void)compareFiles(baseLogPath, nowLogPath);  // identicalFlag says all this needs
  }
  // A write that failed on the way (a full disk) leaves the stream's error flag, and close may
  // still succeed once nothing is left to flush.
  for (std::FILE* output : {leftOutput, rightOutput}) {
    if (output == nullptr) continue;
    if (std::ferror(output) != 0) written = false;
    if (std::fclose(output) != 0) written = false;
  }
  leftOutput = rightOutput = nullptr;
  if (written && identicalFlag) {
    written = platform::CopyFileOverwrite(baseLogPath, baseDifPath) == 1 &&
              platform::CopyFileOverwrite(nowLogPath, nowDifPath) == 1;
  }
  if (!written) {
    // Half difference files would show a cut comparison now; empty ones show none, and the
    // empty NOW.DIF is recomputed at the next refresh.
    for (const std::string& path : {baseDifPath, nowDifPath}) {
      if (std::FILE* emptied = platform::OpenFile(path, "wb")) (void)std::fclose(emptied);
    }
    return;
  }
  // The stamps go in only once the difference files are complete, so that an interrupted or
  // failed comparison is redone at the next refresh instead of being kept as current.
  (void)platform::WriteProfileString(kStampSection, baseLogPath, baseStamp, stampFilePath);
  (void)platform::WriteProfileString(kStampSection, nowLogPath, nowStamp, stampFilePath);
}

bool ConfigRecordComparison::openReaders() {
  if (logsMissing) return false;
  if (leftReader != nullptr && rightReader != nullptr) return true;
  if (leftReader == nullptr) leftReader = platform::OpenFile(baseDifPath, "rb");
  if (rightReader == nullptr) rightReader = platform::OpenFile(nowDifPath, "rb");
  return leftReader != nullptr && rightReader != nullptr;
}

void ConfigRecordComparison::rewindReaders() {
  std::rewind(leftReader);
  std::rewind(rightReader);
  havePair = false;
}

bool ConfigRecordComparison::readPair() {
  const int next = current ^ 1;
  const bool leftRead = ReadTextLine(leftReader, lines[next][0]);
  const bool rightRead = ReadTextLine(rightReader, lines[next][1]);
  if (!leftRead || !rightRead) {
    lines[next][0][0] = lines[next][1][0] = '\0';
    rewindReaders();
    return false;
  }
  current = next;
  havePair = true;
  return true;
}

bool ConfigRecordComparison::readMarkedPair() {
  if (!readPair()) {
    currentLength[0] = currentLength[1] = 0;
    return false;
  }
  for (int side = 0; side < 2; ++side) {
    char* line = lines[current][side];
    std::size_t length = std::strlen(line);
    // The line feed goes; a line cut at the buffer's size keeps its last character.
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    currentLength[side] = static_cast<int>(length);
  }
  rowMarked = false;
  for (char markChar : {'>', '<', '\f'}) {
    for (int side = 0; side < 2; ++side) {
      char* line = lines[current][side];
      char* found = std::strchr(line, markChar);
      if (found != nullptr && (found == line || found == line + currentLength[side] - 1)) {
        *found = ' ';
        rowMarked = true;
      }
    }
  }
  return true;
}

bool ConfigRecordComparison::nextTitle(std::string* title) {
  for (;;) {
    const bool hadPrevious = havePair;
    const char* previous = lines[current][0];
    if (!readPair()) return false;
    // A separator with no line before it, or right after another separator, has no title.
    if (ContainsSeparator(lines[current][0]) && hadPrevious && !ContainsSeparator(previous)) {
      *title = previous;
      return true;
    }
  }
}

bool ConfigRecordComparison::findSection(std::string_view name) {
  rowMarked = false;
  fileEnded = false;
  if (!openReaders()) return false;
  rewindReaders();
  std::string title;
  while (nextTitle(&title)) {
    if (title.find(name) != std::string::npos) {
      currentLength[0] = static_cast<int>(std::strlen(lines[current][0]));
      currentLength[1] = static_cast<int>(std::strlen(lines[current][1]));
      return true;
    }
  }
  return false;
}

const char* ConfigRecordComparison::nextRow(bool* mark) {
  *mark = false;
  if (!openReaders()) return nullptr;
  if (fileEnded) {
    fileEnded = false;
    return nullptr;
  }
  const int row = current;
  const char* left = lines[row][0];
  rowRight = lines[row][1];
  rowLeftLength = currentLength[0];
  rowRightLength = currentLength[1];
  const bool rowMark = rowMarked;
  if (!readMarkedPair()) {
    // The last row of the file is still shown; the end is reported on the next call.
    fileEnded = true;
    *mark = rowMark;
    return left;
  }
  if (ContainsSeparator(lines[current][0])) return nullptr;
  *mark = rowMark;
  return left;
}

void ConfigRecordComparison::loadSections() {
  refresh();
  if (logsMissing) return;
  for (std::string& name : titles) name.clear();
  if (openReaders()) {
    rewindReaders();
    std::string title;
    for (int slot = 0; slot < kMaxSections && nextTitle(&title); ++slot) titles[slot] = title;
  }
  sectionsReady = true;
}

}  // namespace compare
