// The metrics text: one family per fact, gauges all, labels escaped as the format wants.
#include "api/metrics.h"

#include <set>
#include <utility>

#include "nvkqdx_version.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "state/agent_paths.h"

namespace api {

namespace {

// A record larger than this is not a machine's configuration; its counters are not read.
constexpr std::uint64_t kMaxRecordSize = 8 * 1024 * 1024;

using Labels = std::vector<std::pair<const char*, std::string>>;

// Collects the samples of one gauge family: add() builds each series line and drops a repeated
// one, and appendTo() writes the HELP and TYPE lines only when at least one sample exists.
class Family {
 public:
  Family(const char* name, const char* help) : name_(name), help_(help) {}

  // Builds a series such as nvkqdx_test_passed{device="gpu",test="mem"}, with each value made
  // valid UTF-8 and then escaped, in the order the labels are given.
  void add(const Labels& labels, double value) {
    std::string series = name_;
    if (!labels.empty()) {
      series += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) series += ',';
        series += labels[i].first;
        series += "=\"";
        AppendEscaped(series, platform::WithValidUtf8(labels[i].second));
        series += '"';
      }
      series += '}';
    }
    // The whole series text, labels included, is the key, so a repeated label set keeps its first
    // value.
    if (!seen_.insert(series).second) return;
    samples_ += series + ' ' + Number(value) + '\n';
  }

  void appendTo(std::string& text) const {
    if (samples_.empty()) return;
    text += std::string("# HELP ") + name_ + ' ' + help_ + '\n';
    text += std::string("# TYPE ") + name_ + " gauge\n";
    text += samples_;
  }

 private:
  // Backslash, double quote and newline are the three characters the text format escapes in label
  // values.
  static void AppendEscaped(std::string& out, const std::string& value) {
    for (const char c : value) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
  }

  // The bound keeps the cast within the range of long long. For example, 3.0 prints as "3", while
  // 0.5 falls through to std::to_string and prints as "0.500000".
  static std::string Number(double value) {
    // Every value here is a whole number; integers print without a fraction.
    if (value >= -9.0e15 && value <= 9.0e15 &&
        value == static_cast<double>(static_cast<long long>(value))) {
      return std::to_string(static_cast<long long>(value));
    }
    return std::to_string(value);
  }

  const char* name_;
  const char* help_;
  std::set<std::string> seen_;
  std::string samples_;
};

}  // namespace

// Call with the page lock held.
MetricsSnapshot ReadMetricsSnapshot() {
  MetricsSnapshot snapshot;
  snapshot.version = nvkqdx::kVersion;
  snapshot.status = PollRunStatus();
  snapshot.results = ReadRunResults(snapshot.status);
  snapshot.record = ReadRecordComparison(RowDetail::flagsOnly);
  const std::string& now = state::agentPaths.nowLogPath;
  // The record is read only when its size is known and at most 8 MiB; an unknown size defaults to
  // one byte over the limit and so is skipped, which leaves the hardware counters empty.
  if (platform::FileSize(now).value_or(kMaxRecordSize + 1) <= kMaxRecordSize) {
    if (const std::optional<std::string> record = platform::ReadWholeFile(now)) {
      snapshot.hardwareErrors = ReadHardwareErrorCounters(*record);
    }
  }
  return snapshot;
}

std::string FormatMetrics(const MetricsSnapshot& snapshot) {
  Family build("nvkqdx_build_info", "The agent's version; always 1.");
  build.add({{"version", snapshot.version}}, 1);

  Family inProgress("nvkqdx_run_in_progress",
                    "1 while a run of the diagnostics program (inspection or tests) is on.");
  inProgress.add({}, snapshot.status.activity != RunActivity::idle ? 1 : 0);
  Family percent("nvkqdx_run_progress_percent",
                 "Progress of the run that is on, as the pages' bar shows it (0 when none).");
  percent.add({}, snapshot.status.percent);
  Family launchFailed("nvkqdx_launch_failed",
                      "1 when the last launch of the diagnostics program failed or was refused.");
  launchFailed.add({}, snapshot.status.launchFailed ? 1 : 0);

  Family lastRun("nvkqdx_last_run_timestamp_seconds",
                 "When the diagnostics program last wrote the status of a run (Unix time).");
  // Without a status file time, this family gets no sample and is left out of the text.
  if (snapshot.results.statusFileTime > 0) {
    lastRun.add({}, static_cast<double>(snapshot.results.statusFileTime));
  }

  Family passed("nvkqdx_test_passed",
                "Result of each finished test of the last test run: 1 passed, 0 failed.");
  for (const TestResultRecord& test : snapshot.results.tests) {
    // Running, waiting and aborted tests give no sample, so only tests that finished with a result
    // appear.
    if (test.outcome != TestOutcome::passed && test.outcome != TestOutcome::failed) continue;
    passed.add({{"device", test.device}, {"test", test.keyword}},
               test.outcome == TestOutcome::passed ? 1 : 0);
  }

  Family changed("nvkqdx_record_section_changed",
                 "1 when a section of the configuration record differs from the baseline.");
  for (const RecordSection& section : snapshot.record.sections) {
    changed.add({{"section", section.title}}, section.changed ? 1 : 0);
  }

  Family hardware("nvkqdx_hardware_errors",
                  "Hardware error counts of the configuration record, per source and kind.");
  for (const HardwareErrorCounter& counter : snapshot.hardwareErrors) {
    // Each counter gives two series, told apart by the "kind" label.
    hardware.add({{"source", counter.source}, {"kind", "corrected"}},
                 static_cast<double>(counter.corrected));
    hardware.add({{"source", counter.source}, {"kind", "uncorrected"}},
                 static_cast<double>(counter.uncorrected));
  }

  std::string text;
  // The families appear in the text in this fixed order.
  for (const Family* family :
       {&build, &inProgress, &percent, &launchFailed, &lastRun, &passed, &changed, &hardware}) {
    family->appendTo(text);
  }
  return text;
}

}  // namespace api
