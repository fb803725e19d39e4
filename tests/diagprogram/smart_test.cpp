// The drive health check: the JSON reader, the rules over the tool's reports (samples made for
// these tests in fixtures/smartctl), the self-test's state, and the whole check against a
// stand-in tool below a fixture root.
#include "diagprogram/smart.h"

#include <gtest/gtest.h>

#include "diagprogram/device_tests.h"
#include "tests/diagprogram/fake_machine.h"

namespace diag::program {
namespace {

// Reads a sample tool report from the fixture directory in the source tree.
std::string Sample(const std::string& name) {
  return testing_support::ReadFile(NVKQ_SOURCE_DIR "/tests/diagprogram/fixtures/smartctl/" + name);
}

// integer() truncates 3.5 to 3 and gives nullopt for a number beyond the integer range. BooleanAt
// gives nullopt for null, and IntegerAt gives nullopt for a missing member or a path through a
// non-object. The string checks cover escaped characters and a surrogate pair decoded to one
// character.
TEST(Json, ReadsWhatTheToolWritesAndRefusesTheRest) {
  const auto value = ParseJson(
      R"( {"a": {"b": [1, -2, 3.5, 18446744073709551615]}, "t": true, "f": false, "n": null,)"
      R"( "s": "x\"\\\/\u00e9\ud83d\ude00\n", "e": {}, "l": []} )");
  ASSERT_TRUE(value.has_value());
  const JsonValue* list = value->path({"a", "b"});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items().size(), 4u);
  EXPECT_EQ(list->items()[1].integer(), -2);
  EXPECT_EQ(list->items()[2].integer(), 3);
  EXPECT_EQ(list->items()[3].integer(), std::nullopt) << "beyond what an integer holds";
  EXPECT_EQ(BooleanAt(*value, {"t"}), true);
  EXPECT_EQ(BooleanAt(*value, {"f"}), false);
  EXPECT_EQ(BooleanAt(*value, {"n"}), std::nullopt);
  EXPECT_EQ(value->member("s")->text(), "x\"\\/é😀\n");
  EXPECT_EQ(IntegerAt(*value, {"a", "missing"}), std::nullopt);
  EXPECT_EQ(IntegerAt(*value, {"t", "deeper"}), std::nullopt);

  // Rejected inputs: empty input, unclosed object, missing colon, trailing commas, partial
  // literal, unterminated string, raw control character, trailing data, leading zero followed by
  // junk, and unknown escape.
  for (const char* bad : {"", "{", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "tru", "\"open",
                          "\"ctl\x01\"", "1 2", "{\"a\":01x}", "\"\\q\""}) {
    EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
  }
  // Nesting of 64 levels is accepted, while 100000 levels is refused, so the bound lies between
  // the two.
  EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']')).has_value());
  EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')).has_value())
      << "nesting is bounded";
}

// The failure ids must match exactly and in order, while each listed detail need only appear
// somewhere in the failures or warnings. The healthy SATA sample with exit status 128 instead of 0
// yields a self-test-log failure, so the tool's exit status alone can fail a drive.
TEST(SmartRules, FailuresAndWarningsOfTheSamples) {
  const struct {
    const char* sample;
    int exitStatus;
    std::vector<ErrorId> failures;
    std::vector<std::string> details;  // each found in some failure or warning
    std::size_t warnings;
    bool selfTest;
  } cases[] = {
      {"sata_healthy.json", 0, {}, {}, 0, true},
      {"sata_pending.json",
       0,
       {ErrorId::diskSmartSectors, ErrorId::diskSmartSectors},
       {"Current_Pending_Sector 8", "Offline_Uncorrectable 8"},
       0,
       true},
      {"sata_worn.json", 0, {}, {"Reallocated_Sector_Ct 12", "UDMA_CRC_Error_Count 3"}, 2, true},
      {"sata_failing.json",
       24,
       {ErrorId::diskSmartHealth, ErrorId::diskSmartHealth},
       {"SMART overall-health failed", "Reallocated_Sector_Ct 5, threshold 10"},
       0,
       true},
      {"sata_healthy.json", 128, {ErrorId::diskSmartSelfTestLog}, {}, 0, true},
      {"nvme_healthy.json", 0, {}, {}, 0, true},
      {"nvme_failing.json",
       8,
       {ErrorId::diskSmartHealth, ErrorId::diskNvmeHealth, ErrorId::diskNvmeHealth,
        ErrorId::diskNvmeHealth},
       {"Critical Warning 0x04", "Media and Data Integrity Errors 12",
        "Available Spare 5 %, threshold 10 %"},
       0,
       true},
      {"nvme_worn.json", 0, {}, {"Percentage Used 103 %"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " status " + std::to_string(c.exitStatus));
    const auto report = ParseJson(Sample(c.sample));
    ASSERT_TRUE(report.has_value());
    const SmartAssessment assessment = AssessSmartReport(*report, c.exitStatus);
    std::vector<ErrorId> ids;
    std::string findings;
    for (const SmartFinding& failure : assessment.failures) {
      ids.push_back(failure.id);
      findings += failure.detail + "|";
    }
    for (const std::string& warning : assessment.warnings) findings += warning + "|";
    EXPECT_EQ(ids, c.failures);
    EXPECT_EQ(assessment.warnings.size(), c.warnings);
    for (const std::string& detail : c.details) {
      EXPECT_NE(findings.find(detail), std::string::npos) << detail << " in " << findings;
    }
    EXPECT_EQ(assessment.selfTestSupported, c.selfTest);
  }
  const auto ata = ParseJson(Sample("sata_healthy.json"));
  // The short self-test duration is read from the report, two minutes for this sample.
  EXPECT_EQ(AssessSmartReport(*ata, 0).shortSelfTestTime, std::chrono::minutes(2));
}

// For NVMe, the remaining percent is 100 minus the completion percent (30 gives 70). With the
// table [7, 0] the first entry decides, so the newest result comes first. An empty table or an
// empty report means idle.
TEST(SelfTestState, RunningOrTheNewestResult) {
  const struct {
    const char* report;
    SelfTestState state;
    int remaining;
  } cases[] = {
      {R"({"ata_smart_data":{"self_test":{"status":{"value":249,"remaining_percent":90}}}})",
       SelfTestState::running, 90},
      {R"({"ata_smart_data":{"self_test":{"status":{"value":0}}}})", SelfTestState::passed, 0},
      {R"({"ata_smart_data":{"self_test":{"status":{"value":115}}}})", SelfTestState::failed, 0},
      {R"({"ata_smart_data":{"self_test":{"status":{"value":33}}}})", SelfTestState::interrupted,
       0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":1},)"
       R"("current_self_test_completion_percent":30}})",
       SelfTestState::running, 70},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},)"
       R"("table":[{"self_test_result":{"value":7}},{"self_test_result":{"value":0}}]}})",
       SelfTestState::failed, 0},
      {R"({"nvme_self_test_log":{"current_self_test_operation":{"value":0},"table":[]}})",
       SelfTestState::idle, 0},
      {R"({})", SelfTestState::idle, 0},
  };
  for (const auto& c : cases) {
    // Each literal is valid JSON, so the result is dereferenced without a check.
    const SelfTestStatus status = ReadSelfTestStatus(*ParseJson(c.report));
    EXPECT_EQ(status.state, c.state) << c.report;
    EXPECT_EQ(status.remainingPercent, c.remaining) << c.report;
  }
}

// A stand-in for the drive health tool at /usr/sbin/smartctl below a fixture root: it answers
// from the files in smartctl.d beside it (report.json with the exit status in "status", and
// pollN.json for the Nth self-test query) and notes each call.
class FakeTool {
 public:
  // Each call first appends its arguments to calls. "-t short" exits with the number in start (0
  // when absent) and -X exits 0. "-l selftest" counts the selftest lines in calls, including its
  // own, and serves pollN.json, or poll.json when that file is missing. Any other call prints
  // report.json and exits with the number in status.
  FakeTool() {
    machine.script("/usr/sbin/smartctl",
                   "#!/bin/sh\n"
                   "dir=${0%/*}/smartctl.d\n"
                   "echo \"$*\" >>\"$dir/calls\"\n"
                   "case \"$*\" in\n"
                   "*\"-t short\"*) exit \"$(/bin/cat \"$dir/start\" 2>/dev/null || echo 0)\" ;;\n"
                   "*-X*) exit 0 ;;\n"
                   "*\"-l selftest\"*)\n"
                   "  n=0\n"
                   "  while read -r line; do\n"
                   "    case \"$line\" in *\"-l selftest\"*) n=$((n + 1)) ;; esac\n"
                   "  done <\"$dir/calls\"\n"
                   "  [ -f \"$dir/poll$n.json\" ] || n=\n"
                   "  exec /bin/cat \"$dir/poll$n.json\" ;;\n"
                   "esac\n"
                   "/bin/cat \"$dir/report.json\"\n"
                   "exit \"$(/bin/cat \"$dir/status\")\"\n");
    // By default the tool reports the healthy SATA sample with exit status 0.
    report("sata_healthy.json", 0);
  }
  void report(const std::string& sample, int status) {
    machine.write("/usr/sbin/smartctl.d/report.json", Sample(sample));
    machine.write("/usr/sbin/smartctl.d/status", std::to_string(status) + "\n");
  }
  // n = 0 writes poll.json, the answer to every query without its own file. For example, poll(1,
  // 249) then poll(0, 0) makes the first query show running and every later one passed.
  void poll(int n, int ataStatus) {
    machine.write("/usr/sbin/smartctl.d/poll" + (n ? std::to_string(n) : std::string()) + ".json",
                  R"({"ata_smart_data":{"self_test":{"status":{"value":)" +
                      std::to_string(ataStatus) + R"(,"string":"completed: read failure"}}}})");
  }
  std::string calls() const {
    return testing_support::ReadFile(machine.root.path() + "usr/sbin/smartctl.d/calls");
  }
  // A zero duration, under the fake machine's prefix.
  TestContext context() const {
    TestContext context;
    context.sysRoot = machine.prefix();
    context.duration = std::chrono::milliseconds(0);
    return context;
  }
  FakeMachine machine;
};

// The full report is read with -a, the short test is started with -t short, and no -X is sent once
// the test has finished.
TEST(DriveHealthCheck, HealthyDriveRunsItsShortSelfTestToTheEnd) {
  FakeTool tool;
  tool.poll(1, 249);  // running
  tool.poll(0, 0);    // then passed
  const TestOutcome outcome = RunDriveHealthCheck("/dev/sda", tool.context());
  EXPECT_EQ(outcome.result, TestResult::passed);
  EXPECT_NE(outcome.summary.find("short self-test passed"), std::string::npos) << outcome.summary;
  const std::string calls = tool.calls();
  EXPECT_NE(calls.find("--json -a /dev/sda\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--json -t short /dev/sda\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("-X"), std::string::npos) << "a finished test is not stopped";
}

// The three runs share one tool. poll(0, 115) stays in place for the pending-sectors run, but the
// sector failure comes first there, and its detail is prefixed with the device path.
TEST(DriveHealthCheck, FindingsBecomeFailuresOrWarningsWithTheirValues) {
  FakeTool tool;
  tool.poll(0, 115);
  const TestOutcome failedSelfTest = RunDriveHealthCheck("/dev/sda", tool.context());
  ASSERT_EQ(failedSelfTest.result, TestResult::failed);
  EXPECT_EQ(failedSelfTest.failures[0].id, ErrorId::diskSelfTestFailed);
  EXPECT_NE(failedSelfTest.failures[0].detail.find("read failure"), std::string::npos);

  tool.report("sata_pending.json", 0);
  const TestOutcome pending = RunDriveHealthCheck("/dev/sda", tool.context());
  ASSERT_EQ(pending.result, TestResult::failed);
  EXPECT_EQ(pending.failures[0].id, ErrorId::diskSmartSectors);
  EXPECT_EQ(pending.failures[0].detail, "/dev/sda: Current_Pending_Sector 8");

  // A French run: the summary is localized, while the warning text stays as the tool's attribute
  // text.
  tool.report("nvme_worn.json", 0);
  tool.poll(0, 0);
  TestContext context = tool.context();
  context.language = Language::french;
  const TestOutcome worn = RunDriveHealthCheck("/dev/nvme0n1", context);
  EXPECT_EQ(worn.result, TestResult::passed);
  EXPECT_EQ(worn.warnings, std::vector<std::string>{"Percentage Used 103 %"});
  EXPECT_EQ(worn.summary.rfind("état de santé correct", 0), 0u) << worn.summary;
}

// Start exit status 4 means the drive refused the self-test. The check must then neither poll nor
// trust the old result in poll.json, and it passes with a note.
TEST(DriveHealthCheck, ADriveThatRefusesTheSelfTestIsNotPassedOnItsLastOne) {
  FakeTool tool;
  tool.machine.write("/usr/sbin/smartctl.d/start", "4\n");  // the drive refused the command
  tool.poll(0, 0);                                          // what it shows is an old result
  const TestOutcome outcome = RunDriveHealthCheck("/dev/sda", tool.context());
  EXPECT_EQ(outcome.result, TestResult::passed);
  EXPECT_NE(outcome.summary.find("no self-test on this drive"), std::string::npos)
      << outcome.summary;
  EXPECT_EQ(tool.calls().find("-l selftest"), std::string::npos) << tool.calls();
}

// shouldStop turns true once the calls log shows the short test started. The self-test never
// finishes, so the outcome must be aborted and -X must be sent to the drive.
TEST(DriveHealthCheck, AnAbortStopsTheDrivesSelfTestToo) {
  FakeTool tool;
  tool.poll(0, 249);  // runs for ever
  TestContext context = tool.context();
  context.shouldStop = [&tool] { return tool.calls().find("-t short") != std::string::npos; };
  EXPECT_EQ(RunDriveHealthCheck("/dev/sda", context).result, TestResult::aborted);
  EXPECT_NE(tool.calls().find("-X /dev/sda\n"), std::string::npos) << tool.calls();
}

// Exit status 2 with the report gives a diskSmartAccess failure, and no self-test is started.
TEST(DriveHealthCheck, AToolThatCannotOpenTheDriveIsACannotAccessError) {
  FakeTool tool;
  tool.report("sata_healthy.json", 2);
  const TestOutcome outcome = RunDriveHealthCheck("/dev/sda", tool.context());
  ASSERT_EQ(outcome.result, TestResult::failed);
  EXPECT_EQ(outcome.failures[0].id, ErrorId::diskSmartAccess);
  EXPECT_EQ(tool.calls().find("-t short"), std::string::npos);
}

}  // namespace
}  // namespace diag::program
