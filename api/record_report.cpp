// The configuration record for the API and the metrics: the comparison read section by section,
// and the hardware-error counters of a record's text.
#include "api/record_report.h"

#include <memory>
#include <optional>
#include <utility>

#include "compare/config_record_comparison.h"
#include "state/agent_paths.h"
#include "state/comparison_state.h"

namespace api {

namespace {

std::string WithoutTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

bool IsSeparator(std::string_view line) {
  return line.find(compare::kSectionSeparator) != std::string_view::npos;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// "EDAC mc0: corrected 3, uncorrected 0 (DIMM_A1)": the source before ": " when its first word
// is one the diagnostics program reads.
std::optional<std::string_view> CounterSource(std::string_view line) {
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view source = line.substr(0, colon);
  const std::string_view first = source.substr(0, source.find(' '));
  if (first != "EDAC" && first != "AER" && first != "MCE") return std::nullopt;
  return source;
}

// The first two decimal numbers of `text`; false when it has fewer.
bool FirstTwoNumbers(std::string_view text, std::uint64_t* first, std::uint64_t* second) {
  std::uint64_t numbers[2] = {0, 0};
  int found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < 2) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    for (int digits = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      // Counts beyond 19 digits are not a machine's; they stop growing rather than wrap.
      if (digits < 19) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    numbers[found++] = value;
  }
  if (found < 2) return false;
  *first = numbers[0];
  *second = numbers[1];
  return true;
}

}  // namespace

RecordComparison ReadRecordComparison(RowDetail detail) {
  RecordComparison result;
  // The pages' comparison holds the difference files open between its two frames' requests: it
  // is read, not refreshed under them.
  compare::ConfigRecordComparison* comparison = state::currentComparison.get();
  std::unique_ptr<compare::ConfigRecordComparison> own;
  if (comparison == nullptr) {
    own = std::make_unique<compare::ConfigRecordComparison>(state::agentPaths.baseLogPath,
                                                            state::agentPaths.nowLogPath,
                                                            state::agentPaths.agentIniPath);
    own->loadSections();
    comparison = own.get();
  }
  if (comparison->logsAreMissing() || !comparison->isSectionsReady()) return result;
  result.available = true;
  for (const std::string& title : comparison->sectionTitles()) {
    if (title.empty()) break;
    RecordSection section;
    section.title = WithoutTrailingSpace(title);
    if (comparison->findSection(title)) {
      bool marked = false;
      bool first = true;
      while (const char* left = comparison->nextRow(&marked)) {
        section.changed = section.changed || marked;
        // A section's first row is its separator line.
        if (std::exchange(first, false) && IsSeparator(left)) continue;
        if (detail == RowDetail::withRows) {
          section.rows.push_back(RecordRow{WithoutTrailingSpace(left),
                                           WithoutTrailingSpace(comparison->rowRight), marked});
        }
      }
    }
    result.sections.push_back(std::move(section));
  }
  return result;
}

std::vector<HardwareErrorCounter> ReadHardwareErrorCounters(std::string_view record) {
  const std::vector<std::string_view> lines = Lines(record);
  const auto isTitle = [&lines](std::size_t i) {
    return i + 1 < lines.size() && IsSeparator(lines[i + 1]) && !IsSeparator(lines[i]);
  };
  for (std::size_t title = 0; title < lines.size(); ++title) {
    if (!isTitle(title)) continue;
    std::vector<HardwareErrorCounter> counters;
    bool sourcesOnly = true;
    bool anyLine = false;
    std::size_t at = title + 2;
    for (; at < lines.size() && !isTitle(at); ++at) {
      const std::string_view line = lines[at];
      if (WithoutTrailingSpace(line).empty()) continue;
      anyLine = true;
      const std::optional<std::string_view> source = CounterSource(line);
      if (!source) {
        sourcesOnly = false;
        break;
      }
      HardwareErrorCounter counter;
      counter.source = std::string(*source);
      if (!FirstTwoNumbers(line.substr(source->size() + 2), &counter.corrected,
                           &counter.uncorrected)) {
        continue;  // a source this machine does not report
      }
      bool repeated = false;
      for (const HardwareErrorCounter& other : counters) repeated |= other.source == counter.source;
      if (!repeated) counters.push_back(std::move(counter));
    }
    if (sourcesOnly && anyLine) return counters;
    title = at - 1;
  }
  return {};
}

}  // namespace api
