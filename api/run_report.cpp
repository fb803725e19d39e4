// The run's state and the last run's results, read from the shared state and the exchange files.
#include "api/run_report.h"

#include <algorithm>

#include "diag/catalog.h"
#include "diag/decimal.h"
#include "diag/launch.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/request_state.h"
#include "state/run_state.h"

namespace api {

namespace {

// Values of the exchange files are read as the pages read them: at most 511 characters.
constexpr std::uint32_t kValueSize = 512;
// As on the result pages: the error list holds at most this many errors, and no request more
// tests than the catalog can name.
constexpr std::int64_t kMaxListedErrors = 127;
constexpr std::int64_t kMaxRequestedTests =
    static_cast<std::int64_t>(diag::TestCatalog::kMaxDevices) * diag::TestCatalog::kMaxTests;

std::string Read(std::string_view section, std::string_view key, const std::string& file) {
  return platform::ReadProfileString(section, key, file, kValueSize);
}

int Percentage(const std::string& text) {
  return std::clamp(diag::ReadDecimal(text), 0, 100);
}

// The progress bar's value, read as the device table reads it.
int ShownPercent() {
  const std::string& status = state::agentPaths.rstatIniPath;
  const std::string load = Read("Overall", "LoadPercentComplete", status);
  if (load.empty()) return 0;
  const std::string tests = Read("Overall", "PercentComplete", status);
  if (diag::ReadDecimal(load) == 100 && !tests.empty()) return Percentage(tests);
  return Percentage(load);
}

// The catalog's description of `keyword` in `device`, else the keyword (as the pages name it).
std::string TestName(const std::string& device, const std::string& keyword) {
  const std::string& catalog = state::agentPaths.remIniPath;
  for (int n = 1;; ++n) {
    const std::string entry = Read(device, std::to_string(n) + "Keyword", catalog);
    if (entry.empty()) return keyword;
    if (entry != keyword) continue;
    std::string description = Read(device, std::to_string(n) + "Description", catalog);
    if (!description.empty()) return description;
  }
}

std::vector<FailureRecord> ReadFailures() {
  const std::string& errors = state::agentPaths.rerrIniPath;
  const std::int64_t count = std::min<std::int64_t>(
      diag::ReadDecimal(Read("Error List", "NumberOfErrors", errors)), kMaxListedErrors);
  std::vector<FailureRecord> failures;
  for (std::int64_t n = 1; n <= count; ++n) {
    const auto value = [&](const char* suffix) {
      return Read("Error List", std::to_string(n) + suffix, errors);
    };
    failures.push_back(FailureRecord{value("Device"), value("Keyword"), value("ErrorNumber"),
                                     value("Description"), value("Recommended Action")});
  }
  return failures;
}

// The program names a failed test's device by its title (or its section name) and its keyword.
bool Names(const FailureRecord& failure, const TestResultRecord& test) {
  return failure.keyword == test.keyword &&
         (failure.device == test.device || (!test.title.empty() && failure.device == test.title));
}

}  // namespace

RunStatus PollRunStatus() {
  (void)diag::PollDiagnosticsState();  // what it finds is in the run state read below
  return CurrentRunStatus();
}

RunStatus CurrentRunStatus() {
  const state::RunState& run = state::runState;
  RunStatus status;
  if (run.diagnosticsRunning) {
    status.activity = run.runPurpose == state::RunPurpose::inspect ? RunActivity::inspecting
                                                                   : RunActivity::testing;
    status.percent = ShownPercent();
  }
  status.startTime = run.runStartTime;
  status.launchFailed = run.launchFailed;
  status.cancelRequested = state::requestState.cancelRequested;
  return status;
}

RunResults ReadRunResults(const RunStatus& runStatus) {
  RunResults results;
  const std::string& status = state::agentPaths.rstatIniPath;
  results.statusFileTime = platform::LastWriteTime(status).value_or(0);
  results.runError = Read("Overall", "Error", state::agentPaths.rerrIniPath);
  results.failures = ReadFailures();
  const std::string count = Read("Overall", "NumberOfTests", status);
  results.present = !count.empty();
  if (!results.present) return results;
  results.numberOfTests = std::clamp<std::int64_t>(diag::ReadDecimal(count), 0, kMaxRequestedTests);
  const std::string completed = Read("Overall", "CompletedTests", status);
  results.completedTests = completed.empty() ? results.numberOfTests : diag::ReadDecimal(completed);
  results.percent = Percentage(Read("Overall", "PercentComplete", status));
  results.status = Read("Overall", "Status", status);

  const bool runOn = runStatus.activity != RunActivity::idle;
  for (std::int64_t i = 1; i <= results.numberOfTests; ++i) {
    const std::string request =
        Read("Remote Tests", std::to_string(i), state::agentPaths.webAgentIniPath);
    if (request.empty()) continue;
    TestResultRecord test;
    const std::size_t comma = request.find(',');
    test.device = request.substr(0, comma);
    if (comma != std::string::npos && comma + 2 <= request.size()) {
      test.keyword = request.substr(comma + 2);
    }
    test.title = Read(test.device, "Title", state::agentPaths.remIniPath);
    test.name = TestName(test.device, test.keyword);
    const std::string section = test.device + ":" + test.keyword;
    const bool complete = diag::ReadDecimal(Read(section, "TestComplete", status)) == 1;
    const bool running = diag::ReadDecimal(Read(section, "CurrentlyTesting", status)) == 1;
    test.status = Read(section, "Status", status);
    if (std::any_of(results.failures.begin(), results.failures.end(),
                    [&test](const FailureRecord& failure) { return Names(failure, test); })) {
      test.outcome = TestOutcome::failed;
    } else if (complete) {
      // The program runs the tests in the request's order and counts only those that ran to
      // their end: once the run is over, a finished test beyond that count is the one a cancel
      // stopped. (While it goes on, the count may lag behind the test just finished.)
      test.outcome =
          !runOn && i > results.completedTests ? TestOutcome::aborted : TestOutcome::passed;
    } else if (running && runOn) {
      test.outcome = TestOutcome::running;
    } else if (runOn && !runStatus.cancelRequested) {
      test.outcome = TestOutcome::waiting;
    } else {
      test.outcome = TestOutcome::aborted;
    }
    results.tests.push_back(std::move(test));
  }
  return results;
}

const char* ActivityName(RunActivity activity) {
  switch (activity) {
    case RunActivity::inspecting:
      return "inspecting";
    case RunActivity::testing:
      return "testing";
    case RunActivity::idle:
      break;
  }
  return "idle";
}

const char* OutcomeName(TestOutcome outcome) {
  switch (outcome) {
    case TestOutcome::running:
      return "running";
    case TestOutcome::passed:
      return "passed";
    case TestOutcome::failed:
      return "failed";
    case TestOutcome::aborted:
      return "aborted";
    case TestOutcome::waiting:
      break;
  }
  return "waiting";
}

}  // namespace api
