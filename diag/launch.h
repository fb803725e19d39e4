// Starting the diagnostics program, supervising its run through the profile-file handshake,
// and writing the test request.
#pragma once

namespace diag {

class TestCatalog;

enum class RunKind {
  inspect,  // the catalog and the configuration record
  test,     // the tests of the devices in state::requestState.deviceSelection
};

// Starts a run of the diagnostics program. True when the program showed progress; otherwise
// the run state tells why (a run already busy, a failed launch).
[[nodiscard]] bool StartDiagnosticsRun(RunKind kind);
// True while a run is busy; completes a finished run.
bool PollDiagnosticsState();
// Writes NV_RTEST.INI and the agent's copy in NVKQDXWA.INI from the catalog and the selection.
void WriteTestRequest(TestCatalog& catalog);
// Sets runState.diagnosticsWindowFound from the window search.
void SearchDiagnosticsWindow();

}  // namespace diag
