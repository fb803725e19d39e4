// Starting the diagnostics program, supervising its run through the profile-file handshake,
// and writing the test request.
#pragma once

namespace diag {

class TestCatalog;

// inspect: an inspect run (catalog and configuration record); otherwise a test run of the
// devices in state::requestState.deviceSelection. True when the program showed progress.
bool StartDiagnosticsRun(bool inspect);
// True while a run is busy; completes a finished run.
bool PollDiagnosticsState();
// Writes NV_RTEST.INI and the agent's copy in NVKQDXWA.INI from the catalog and the selection.
void WriteTestRequest(TestCatalog& catalog);
// Sets runState.diagnosticsWindowFound from the window search.
void SearchDiagnosticsWindow();

}  // namespace diag
