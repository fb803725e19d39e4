// The state of the diagnostics run shared by the launch, the run poll and the pages.
#pragma once

#include <cstdint>
#include <string>

namespace state {

// What a run does: records the catalog and the configuration record, or runs tests.
enum class RunPurpose { inspect, test };

// Written by the launch and the run poll (diag/launch.h), which run under the page lock from a
// page's dispatch, its Refresh handler or an API request; runFinished is also cleared by the
// JumpTo handler and failureListDue by the FailureAnalysis handler. Read by the dispatcher, the
// handlers and the API (api/) under the same lock.
struct RunState {
  bool diagnosticsRunning = false;
  bool launchFailed = false;
  bool runFinished = false;
  // A poll has ended a run (finished or abandoned): the failure analysis is built once more from
  // what the run left, whether or not a page showed its test phase. Cleared by the next launch.
  bool failureListDue = false;
  bool diagnosticsWindowFound = false;
  std::string savedLoadDL;  // at most 29 characters
  // The process id of the program whose progress started the current run; 0 when none.
  int diagnosticsProcess = 0;
  // What the current or last run of this process does, and when its program was started
  // (seconds since 1970-01-01 UTC; 0 before the first run). Set when the program shows progress.
  RunPurpose runPurpose = RunPurpose::inspect;
  std::int64_t runStartTime = 0;
  // Why the last launch refused to run the program (it or its directory could be replaced by
  // another user); written by the launch, reported and emptied by the dispatcher.
  std::string launchRefusal;
};

extern RunState runState;

}  // namespace state
