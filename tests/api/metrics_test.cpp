// The metrics text and the record's hardware-error counters, from snapshots and record texts made
// here: what each family shows, the label escaping, and what keeps a scrape valid.
#include "api/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "api/record_report.h"

namespace {

// Forty-six underscores: the rule line the record puts under every section title.
const std::string kSeparator(46, '_');

// Builds one record section as title, rule and lines. The title and rule end in CR LF, but the
// lines passed in carry their own ends, so a case can mix in LF.
std::string Section(const std::string& title, const std::string& lines) {
  return title + "\r\n" + kSeparator + "\r\n" + lines;
}

TEST(HardwareErrorCounters, ReadFromTheSectionOfSourcesInAnyLanguage) {
  struct Case {
    const char* name;
    std::string record;
    std::vector<std::string> expected;  // "source corrected uncorrected"
  };
  // Three counted lines and one "not reported" line. The MCE line gives no counter while the
  // others still count, so a source that reports nothing does not spoil its section.
  const std::string english = Section("Hardware Errors",
                                      "EDAC mc0: corrected 3, uncorrected 0\r\n"
                                      "EDAC mc0 dimm1: corrected 2, uncorrected 1 (DIMM_A1)\r\n"
                                      "AER 0000:00:1c.0: corrected 0, uncorrected 5\r\n"
                                      "MCE: (not reported by this machine)\r\n\r\n");
  // The cases show that the section is found by the form of its lines, not by its title. A title
  // in another script still counts, while a Processor section holding one well-formed MCE line
  // beside another kind of line yields nothing. Within a line only the first two numbers count, so
  // the digit in "(Socket 1)" is ignored. A repeated source keeps its first line, and a count too
  // long to hold stops at nineteen nines instead of wrapping.
  const Case cases[] = {
      {"no such section", Section("Processor", "CPU0\r\n") + Section("Memory", "8 GB\r\n"), {}},
      {"the section among others",
       Section("Processor", "CPU0: 2 cores, 4 threads\r\n") + english +
           Section("Memory", "8 GB\r\n"),
       {"EDAC mc0 3 0", "EDAC mc0 dimm1 2 1", "AER 0000:00:1c.0 0 5"}},
      {"a title in Japanese, labels with digits after the counts",
       Section("\xE3\x83\x8F\xE3\x83\xBC\xE3\x83\x89\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC",
               "MCE: \xE8\xA8\x82\xE6\xAD\xA3 7\xE3\x80\x81\xE8\xA8\x82\xE6\xAD\xA3\xE4\xB8\x8D"
               "\xE8\x83\xBD 0 (Socket 1)\n"),
       {"MCE 7 0"}},
      {"nothing reported",
       Section("Hardware Errors", "EDAC: (not reported by this machine)\n"),
       {}},
      {"a section with another kind of line is another section",
       Section("Processor", "EDAC-like: 1 2\r\nMCE: corrected 1, uncorrected 2\r\n"),
       {}},
      {"a source twice keeps its first counts",
       Section("Hardware Errors",
               "MCE: corrected 1, uncorrected 0\nMCE: corrected 9, uncorrected 9\n"),
       {"MCE 1 0"}},
      {"huge counts stop growing",
       Section("Hardware Errors", "MCE: corrected 99999999999999999999999, uncorrected 0\n"),
       {"MCE 9999999999999999999 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Each counter is flattened to "source corrected uncorrected", so a whole result compares as
    // one vector and a mismatch prints every counter in order.
    for (const api::HardwareErrorCounter& counter : api::ReadHardwareErrorCounters(c.record)) {
      got.push_back(counter.source + " " + std::to_string(counter.corrected) + " " +
                    std::to_string(counter.uncorrected));
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Builds a snapshot holding the cases the format must settle: a device/test pair and a section
// title each given twice with different values, two tests that never finished, a device name
// holding a quote, a backslash and a newline, and a section title whose bytes are not valid UTF-8.
api::MetricsSnapshot Snapshot() {
  api::MetricsSnapshot snapshot;
  snapshot.version = "1.2.3";
  snapshot.status.activity = api::RunActivity::testing;
  snapshot.status.percent = 40;
  snapshot.results.statusFileTime = 1700000000;
  const auto test = [](const char* device, const char* keyword, api::TestOutcome outcome) {
    api::TestResultRecord record;
    record.device = device;
    record.keyword = keyword;
    record.outcome = outcome;
    return record;
  };
  snapshot.results.tests = {test("Disk0", "Q", api::TestOutcome::passed),
                            test("Disk0", "R", api::TestOutcome::failed),
                            test("Disk0", "Q", api::TestOutcome::failed),
                            test("Mem", "P", api::TestOutcome::running),
                            test("Mem", "A", api::TestOutcome::aborted),
                            test("Say \"hi\"\\\n", "K", api::TestOutcome::passed)};
  // Each section's bool is what the record_section_changed family shows, as 1 or 0.
  snapshot.record.available = true;
  snapshot.record.sections = {{"Processor", false, {}},
                              {"Memory", true, {}},
                              {"Memory", false, {}},
                              {"Gr\xF6\xDF"
                               "e",
                               true,
                               {}}};
  return snapshot;
}

TEST(Metrics, EachFamilyShowsItsFacts) {
  const std::string text = api::FormatMetrics(Snapshot());
  // Each piece is searched for with its trailing newline, so a longer metric name or extra labels
  // would not match. The escaped device name shows the label rules: a quote becomes
  // backslash-quote, a backslash becomes two backslashes, and a newline becomes backslash-n. Each
  // invalid byte of the last title comes back as the three bytes EF BF BD.
  const char* lines[] = {
      "# TYPE nvkqdx_build_info gauge\nnvkqdx_build_info{version=\"1.2.3\"} 1\n",
      "nvkqdx_run_in_progress 1\n",
      "nvkqdx_run_progress_percent 40\n",
      "nvkqdx_launch_failed 0\n",
      "nvkqdx_last_run_timestamp_seconds 1700000000\n",
      "nvkqdx_test_passed{device=\"Disk0\",test=\"Q\"} 1\n",
      "nvkqdx_test_passed{device=\"Disk0\",test=\"R\"} 0\n",
      "nvkqdx_test_passed{device=\"Say \\\"hi\\\"\\\\\\n\",test=\"K\"} 1\n",
      "nvkqdx_record_section_changed{section=\"Processor\"} 0\n",
      "nvkqdx_record_section_changed{section=\"Memory\"} 1\n",
      "nvkqdx_record_section_changed{section=\"Gr\xEF\xBF\xBD\xEF\xBF\xBD"
      "e\"} 1\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Tests that did not finish have no result; a label set appears once.
  EXPECT_EQ(text.find("test=\"P\""), std::string::npos) << text;
  EXPECT_EQ(text.find("test=\"A\""), std::string::npos) << text;
  // The second Disk0/Q entry failed, yet only the first entry's 1 is shown; Memory likewise keeps
  // its first value, true.
  EXPECT_EQ(text.find("{device=\"Disk0\",test=\"Q\"} 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("{section=\"Memory\"} 0"), std::string::npos) << text;
  // No counters in the record: the family is not there at all.
  EXPECT_EQ(text.find("nvkqdx_hardware_errors"), std::string::npos) << text;
}

TEST(Metrics, HardwareErrorsShowBothKindsPerSource) {
  api::MetricsSnapshot snapshot;
  snapshot.version = "1";
  // Two sources, each of which must give two samples, one per kind label, the zero counts
  // included.
  snapshot.hardwareErrors = {{"EDAC mc0", 3, 0}, {"AER 0000:00:1c.0", 0, 5}};
  const std::string text = api::FormatMetrics(snapshot);
  for (const char* line :
       {"nvkqdx_hardware_errors{source=\"EDAC mc0\",kind=\"corrected\"} 3\n",
        "nvkqdx_hardware_errors{source=\"EDAC mc0\",kind=\"uncorrected\"} 0\n",
        "nvkqdx_hardware_errors{source=\"AER 0000:00:1c.0\",kind=\"uncorrected\"} 5\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Without a status file there is no last run.
  EXPECT_EQ(text.find("nvkqdx_last_run_timestamp_seconds"), std::string::npos) << text;
}

}  // namespace
