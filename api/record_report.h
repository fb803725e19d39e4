// The configuration record as the API and the metrics show it: the comparison's sections with
// their rows and changed flags, from the same comparison object the comparison pages read, and
// the hardware error counts of the current record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace api {

struct RecordRow {
  std::string baseline;  // BASE.LOG's text of the row; empty for a line only in NOW.LOG
  std::string current;   // NOW.LOG's text; empty for a line only in BASE.LOG
  bool changed = false;
};

struct RecordSection {
  std::string title;
  // At least one row differs: what the comparison menu shows as "Failed".
  bool changed = false;
  std::vector<RecordRow> rows;
};

struct RecordComparison {
  bool available = false;  // both logs exist
  std::vector<RecordSection> sections;
};

enum class RowDetail { withRows, flagsOnly };

// The comparison of BASE.LOG and NOW.LOG, section by section (at most 30, in the baseline's
// order). While the comparison pages hold a comparison (between their menu's and their table's
// request) it is read from theirs; otherwise a comparison of its own brings the difference files
// up to date first, as the menu's request does. Call with the page lock held.
RecordComparison ReadRecordComparison(RowDetail detail);

// One counter of the record's hardware-error section: "EDAC mc0", "AER 0000:00:1c.0", "MCE".
struct HardwareErrorCounter {
  std::string source;
  std::uint64_t corrected = 0;
  std::uint64_t uncorrected = 0;
};

// The counters of the hardware-error section of a record's text. That section is the one whose
// lines all name a source the diagnostics program reads ("EDAC", "AER" or "MCE", then ": " and
// the corrected and uncorrected counts as the first two numbers), whatever language its title is
// in; a source the machine does not report has no numbers and gives no counter. Empty when the
// record has no such section.
std::vector<HardwareErrorCounter> ReadHardwareErrorCounters(std::string_view record);

}  // namespace api
