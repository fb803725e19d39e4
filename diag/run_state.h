// The state of the diagnostics run shared by the launch, the run poll and the pages.
#pragma once

#include <string>

namespace diag {

struct RunState {
  bool diagnosticsRunning = false;
  bool launchFailed = false;
  bool runFinished = false;
  bool diagnosticsWindowFound = false;
  std::string savedLoadDL;  // at most 29 characters
};

extern RunState runState;

}  // namespace diag
