// What the API and the metrics tell of the run: its state and progress, and the results of the
// last run as the status, error, request-copy and catalog files hold them (the same files the
// result pages read).
//
// Every function here reads the shared run and request state: call it with the page lock held
// (state::PageLockScope), as a page's handlers are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace api {

enum class RunActivity { idle, inspecting, testing };

struct RunStatus {
  RunActivity activity = RunActivity::idle;
  // The progress bar's value while a run is on: the tests' percentage once loading is complete,
  // else the loading percentage, 0 to 100.
  int percent = 0;
  std::int64_t startTime = 0;  // of the current or last run of this agent; 0: none
  bool launchFailed = false;   // the pages' "Failed to remotely launch" message
  bool cancelRequested = false;
};

// Polls the run as a page's refresh does (which also completes a run that has ended), then
// reads its status.
RunStatus PollRunStatus();
// The status as the run state holds it now, without a poll.
RunStatus CurrentRunStatus();

enum class TestOutcome {
  waiting,  // not run yet, while the run goes on
  running,
  passed,   // ran to its end and the error list does not name it
  failed,   // the error list names it
  aborted,  // cancelled, or the run ended before it
};

struct TestResultRecord {
  std::string device;  // the device's section name in the catalog
  std::string title;   // its title, empty when the catalog has none
  std::string keyword;
  std::string name;  // the test's description in the catalog, else the keyword
  TestOutcome outcome = TestOutcome::waiting;
  std::string status;  // the status text of the status file, empty when absent
};

struct FailureRecord {
  std::string device;  // as the diagnostics program names it (title or section name)
  std::string keyword;
  std::string errorCode;
  std::string description;
  std::string recommendedAction;
};

struct RunResults {
  bool present = false;  // the status file has "NumberOfTests": a test run left results
  std::string runError;  // a run-level error, which replaces the results on the pages
  std::int64_t numberOfTests = 0;
  std::int64_t completedTests = 0;
  int percent = 0;
  std::string status;  // the overall status text, empty when absent
  std::vector<TestResultRecord> tests;
  std::vector<FailureRecord> failures;
  std::int64_t statusFileTime = 0;  // last write of the status file; 0 when there is none
};

// The results of the last run, whatever its state now.
RunResults ReadRunResults(const RunStatus& status);

const char* ActivityName(RunActivity activity);
const char* OutcomeName(TestOutcome outcome);

}  // namespace api
