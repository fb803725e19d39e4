// Starting the diagnostics program, supervising its run through the profile-file handshake,
// and writing the test request.
#pragma once

#include <string>
#include <vector>

namespace diag {

class TestCatalog;

enum class RunKind {
  inspect,  // the catalog and the configuration record
  test,     // the tests of the devices in state::requestState.deviceSelection
};

// One test named by its device's section name in the catalog and its keyword.
struct NamedTest {
  std::string device;
  std::string keyword;
};

// Starts a run of the diagnostics program. True when the program showed progress; otherwise
// the run state tells why (a run already busy, a failed launch).
[[nodiscard]] bool StartDiagnosticsRun(RunKind kind);
// Starts a test run of exactly the named tests (those the catalog offers, in its order) instead
// of every test of the ticked devices; otherwise as StartDiagnosticsRun(RunKind::test).
[[nodiscard]] bool StartNamedTestRun(const std::vector<NamedTest>& tests);
// True while a run is busy; completes a finished run.
bool PollDiagnosticsState();
// Writes NV_RTEST.INI and the agent's copy in NVKQDXWA.INI from the catalog and the selection:
// every test of the devices in state::requestState.deviceSelection, or, given `named`, exactly
// those tests.
void WriteTestRequest(TestCatalog& catalog, const std::vector<NamedTest>* named = nullptr);
// Sets runState.diagnosticsWindowFound from the window search.
void SearchDiagnosticsWindow();

}  // namespace diag
