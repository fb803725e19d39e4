// The state of the diagnostics run shared by the launch, the run poll and the pages.
#pragma once

#include <string>

namespace state {

// Written by the launch and the run poll (diag/launch.h), which run under the page lock from a
// page's dispatch or its Refresh handler; runFinished is also cleared by the JumpTo handler and
// failureListDue by the FailureAnalysis handler. Read by the dispatcher and the handlers under
// the same lock.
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
  // Why the last launch refused to run the program (it or its directory could be replaced by
  // another user); written by the launch, reported and emptied by the dispatcher.
  std::string launchRefusal;
};

extern RunState runState;

}  // namespace state
