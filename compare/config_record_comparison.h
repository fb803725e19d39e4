// The comparison cache: keeps BASE.DIF and NOW.DIF up to date with the two configuration-record
// logs and reads them back section by section for the comparison pages.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "compare/side_by_side_diff.h"

namespace compare {

// The string of 46 underscores that follows every section title in a configuration record.
inline constexpr std::string_view kSectionSeparator =
    "______________________________________________";
inline constexpr int kMaxSections = 30;
// A line read from a difference file: at most 511 characters.
inline constexpr int kLineBufferSize = 512;

class ConfigRecordComparison : public SideBySideDiff {
 public:
  // The stamps of the two logs are kept in section "Diff" of the profile file `stampFilePath`.
  ConfigRecordComparison(std::string_view baseLogPath, std::string_view nowLogPath,
                         std::string_view stampFilePath);
  ~ConfigRecordComparison() override;

  // Brings BASE.DIF and NOW.DIF up to date: recomputed only when a log's last-write time
  // differs from its stamp in section "Diff" of the stamp file, or a difference file is
  // missing or NOW.DIF is empty. A missing log sets logsMissing.
  void refresh() override;
  // refresh, then the section titles into sectionTitles() (at most 30); sets sectionsReady.
  // With a log missing, nothing but logsAreMissing() changes.
  virtual void loadSections();
  // The titles in file order; empty slots after the last.
  const std::array<std::string, kMaxSections>& sectionTitles() const { return titles; }
  virtual bool isTableDone() const { return tableDone; }
  virtual bool isSectionsReady() const { return sectionsReady; }
  virtual void setTableDone() { tableDone = true; }

  // Positions the reader after the separator of the first section whose title contains
  // `name`. False when no title does.
  bool findSection(std::string_view name);
  // The left text of the next row of the current section, or null at the section's end;
  // `mark` tells whether the row differs. rowRight, rowLeftLength and rowRightLength describe
  // the same row; all stay valid until the next read.
  const char* nextRow(bool* mark);

  const std::string& baseDifFile() const { return baseDifPath; }
  const std::string& nowDifFile() const { return nowDifPath; }
  bool logsAreMissing() const { return logsMissing; }

  const char* rowRight = nullptr;
  int rowLeftLength = 0;
  int rowRightLength = 0;

 private:
  bool openReaders();
  void rewindReaders();
  // Reads the next pair into the buffers not holding the pair read last. False at the end
  // of either file, with both readers rewound.
  bool readPair();
  bool readMarkedPair();
  // The next title of the scan from the reader's position; rewinds at the end.
  bool nextTitle(std::string* title);
  bool stampUnchanged(const std::string& logPath, std::string* stamp);

  std::string baseLogPath;
  std::string nowLogPath;
  std::string baseDifPath;
  std::string nowDifPath;
  std::string stampFilePath;
  bool logsMissing = false;
  std::FILE* leftReader = nullptr;
  std::FILE* rightReader = nullptr;
  // Two pairs of line buffers, [pair][0 = left, 1 = right]; `current` is the pair read last.
  char lines[2][2][kLineBufferSize] = {};
  int current = 0;
  bool havePair = false;
  int currentLength[2] = {0, 0};
  bool rowMarked = false;
  // nextRow returned the file's last row; its next call reports the section's end.
  bool fileEnded = false;
  std::array<std::string, kMaxSections> titles;
  bool tableDone = false;
  bool sectionsReady = false;
};

}  // namespace compare
