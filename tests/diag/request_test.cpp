// The test request written from the catalog and the selection, and the run poll's completion
// rules, without starting any program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/catalog.h"
#include "diag/launch.h"
#include "platform/instance.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::AgentSandbox;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Devices S1..Sn with tests K1..Kt each.
std::string CatalogIni(int devices, int testsPerDevice) {
  // Builds the catalog text with CRLF line ends. CatalogIni(1, 2) gives [S1], Title=Device 1 and
  // NumberOfTests=2, then 1Media=0, 1Keyword=K1 and 1Description=T1, then the same three keys for
  // test 2.
  std::string ini;
  for (int d = 1; d <= devices; ++d) {
    ini += "[S" + std::to_string(d) + "]\r\nTitle=Device " + std::to_string(d) +
           "\r\nNumberOfTests=" + std::to_string(testsPerDevice) + "\r\n";
    for (int k = 1; k <= testsPerDevice; ++k) {
      const std::string n = std::to_string(k);
      ini += n + "Media=0\r\n" + n + "Keyword=K" + n + "\r\n" + n + "Description=T" + n + "\r\n";
    }
  }
  return ini;
}

// Every test here works on the same global run and request state, so that state is cleared before
// and after each test.
void ResetState() {
  // Windows are looked for on the sandbox's desktop only, so no other test's program is seen.
  platform::SetWindowDesktop(state::agentPaths.agentDirectory);
  state::runState = state::RunState{};
  state::requestState.cancelRequested = false;
  state::requestState.deviceSelection.clear();
}

struct RequestCase {
  const char* name;
  const char* selection;
  const char* request;  // NV_RTEST.INI as written
};

// SetUp and TearDown both reset the globals, so nothing leaks into a case from an earlier test or
// out of it into the next one.
class TestRequest : public testing::TestWithParam<RequestCase> {
 protected:
  void SetUp() override { ResetState(); }
  void TearDown() override { ResetState(); }
  AgentSandbox sandbox_;
};

TEST_P(TestRequest, ListsEveryTestOfTheTickedDevices) {
  // Eleven devices with two tests each, so the selections can name device 11 and also a device one
  // past the end.
  WriteFile(sandbox_.agentFile("NV_REM.INI"), CatalogIni(11, 2));
  // A stale request with entry 9 is in place first. The expected text has no such line, so the
  // writer must replace the file rather than add to it.
  WriteFile(sandbox_.agentFile("NV_RTEST.INI"), "[Remote Tests]\r\n9=stale\r\n");
  state::requestState.deviceSelection = GetParam().selection;
  diag::TestCatalog catalog;
  diag::WriteTestRequest(catalog);
  // The whole file is compared, so the order of the keys, NumberOfTests and TestType coming after
  // the entries, and the CRLF line ends all count.
  EXPECT_EQ(ReadFile(sandbox_.agentFile("NV_RTEST.INI")), GetParam().request);
}

// Entries are numbered from 1 in catalog order, and each ticked device adds one line "S<n>, K<k>"
// per test. A bare &END, an empty string, an unclosed marker and a device past the catalog all
// yield NumberOfTests=0.
INSTANTIATE_TEST_SUITE_P(
    Selections, TestRequest,
    testing::Values(
        RequestCase{"OneAndThree", "&D1&D3&END",
                    "[Remote Tests]\r\n1=S1, K1\r\n2=S1, K2\r\n3=S3, K1\r\n4=S3, K2\r\n"
                    "NumberOfTests=4\r\nTestType=1\r\n"},
        // Device 1's marker must not match inside device 11's.
        RequestCase{
            "ElevenIsNotOne", "&D11&END",
            "[Remote Tests]\r\n1=S11, K1\r\n2=S11, K2\r\nNumberOfTests=2\r\nTestType=1\r\n"},
        RequestCase{"NoneTicked", "&END", "[Remote Tests]\r\nNumberOfTests=0\r\nTestType=1\r\n"},
        RequestCase{"EmptySelection", "", "[Remote Tests]\r\nNumberOfTests=0\r\nTestType=1\r\n"},
        // A marker without its closing ampersand names no device.
        RequestCase{"UnterminatedMarker", "&D2",
                    "[Remote Tests]\r\nNumberOfTests=0\r\nTestType=1\r\n"},
        RequestCase{"DeviceBeyondTheCatalog", "&D12&END",
                    "[Remote Tests]\r\nNumberOfTests=0\r\nTestType=1\r\n"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// A three-device request of six entries is followed by a one-device request of two. The web
// agent's copy still holds entry 6 from the first request while its NumberOfTests drops to 2, so
// only NumberOfTests tells which entries in the copy are current. NV_RTEST.INI itself holds just
// the new entries.
TEST(TestRequestCopy, AgentCopyKeepsEntriesOfAnEarlierLongerRequest) {
  AgentSandbox sandbox;
  ResetState();
  WriteFile(sandbox.agentFile("NV_REM.INI"), CatalogIni(3, 2));
  diag::TestCatalog catalog;
  state::requestState.deviceSelection = "&D1&D2&D3&END";
  diag::WriteTestRequest(catalog);
  state::requestState.deviceSelection = "&D2&END";
  diag::WriteTestRequest(catalog);

  const std::string copy = state::agentPaths.webAgentIniPath;
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "1", copy), "S2, K1");
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "2", copy), "S2, K2");
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "6", copy), "S3, K2");
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "NumberOfTests", copy), "2");
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "3", state::agentPaths.rtestIniPath), "");
  ResetState();
}

// Tests named one by one (the API's runs) are requested in the catalog's order, each once,
// whatever the page's device selection says.
TEST(TestRequestCopy, NamedTestsAreRequestedAloneInTheCatalogsOrder) {
  // Of the five names, the repeated S3, K2 is kept once. S2, K9 is dropped because S2 only has K1
  // to K3, and the lower-case s1 matches no section. The two that remain come out in catalog
  // order, S1 before S3, and the ticked &D1 adds nothing.
  AgentSandbox sandbox;
  ResetState();
  WriteFile(sandbox.agentFile("NV_REM.INI"), CatalogIni(3, 3));
  state::requestState.deviceSelection = "&D1&END";
  const std::vector<diag::NamedTest> named = {
      {"S3", "K2"}, {"S1", "K3"}, {"S3", "K2"}, {"S2", "K9"}, {"s1", "K1"}};
  diag::TestCatalog catalog;
  diag::WriteTestRequest(catalog, &named);
  EXPECT_EQ(ReadFile(sandbox.agentFile("NV_RTEST.INI")),
            "[Remote Tests]\r\n1=S1, K3\r\n2=S3, K2\r\nNumberOfTests=2\r\nTestType=1\r\n");
  ResetState();
}

TEST(TestRequestCopy, HundredTickedDevicesAreAllRequested) {
  AgentSandbox sandbox;
  ResetState();
  WriteFile(sandbox.agentFile("NV_REM.INI"), CatalogIni(100, 1));
  std::string selection;
  // The markers of devices 1 to 9 take 3 characters each, those of 10 to 99 take 4, and &D100
  // takes 5, which makes 392; &END brings the total to 396.
  for (int d = 1; d <= 100; ++d) selection += "&D" + std::to_string(d);
  selection += "&END";
  // This guards the premise that the whole selection fits within kMaxDeviceSelection.
  ASSERT_LE(selection.size(), state::kMaxDeviceSelection);
  state::requestState.deviceSelection = selection;
  diag::TestCatalog catalog;
  diag::WriteTestRequest(catalog);
  EXPECT_EQ(
      platform::ReadProfileString("Remote Tests", "NumberOfTests", state::agentPaths.rtestIniPath),
      "100");
  // Entry 100 being S100, K1 shows that the three-digit marker &D100 was matched too.
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "100", state::agentPaths.rtestIniPath),
            "S100, K1");
  ResetState();
}

// The poll of a running run: busy until the program has cleared its start mark and both the
// catalog and the configuration record exist.
struct CompletionCase {
  // startMark is the QDXStart value in ZUDURIZ.INI. catalog and nowLog say whether NV_REM.INI and
  // Now.Log exist, and busy is the answer the poll should give.
  const char* name;
  const char* startMark;  // null: no key
  bool catalog;
  bool nowLog;
  bool busy;
};

class RunCompletion : public testing::TestWithParam<CompletionCase> {
 protected:
  void SetUp() override { ResetState(); }
  void TearDown() override { ResetState(); }
  AgentSandbox sandbox_;
};

TEST_P(RunCompletion, BusyUntilTheProgramHasEndedAndWrittenItsFiles) {
  const CompletionCase& c = GetParam();
  if (c.startMark) {
    EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", c.startMark,
                                           sandbox_.agentFile("ZUDURIZ.INI")),
              1);
  }
  if (c.catalog) WriteFile(sandbox_.agentFile("NV_REM.INI"), "[Diagnostics]\r\n");
  if (c.nowLog) WriteFile(sandbox_.agentFile("Now.Log"), "now");
  // Marking the run as running makes the poll judge completion instead of checking for a failed
  // launch.
  state::runState.diagnosticsRunning = true;

  // On completion the poll returns false, clears diagnosticsRunning, sets runFinished and writes
  // BASE.LOG. While the run is busy none of that happens, and launchFailed stays false in every
  // case.
  EXPECT_EQ(diag::PollDiagnosticsState(), c.busy);
  EXPECT_EQ(state::runState.diagnosticsRunning, c.busy);
  EXPECT_EQ(state::runState.runFinished, !c.busy);
  EXPECT_EQ(Exists(sandbox_.agentFile("BASE.LOG")), !c.busy);
  EXPECT_FALSE(state::runState.launchFailed);
}

// Only a mark of exactly "0" with both files present ends the run. A mark of "1" or "2", a missing
// key, or a missing NV_REM.INI or Now.Log all keep the run busy.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCompletion,
    testing::Values(CompletionCase{"Ended", "0", true, true, false},
                    CompletionCase{"EndedWithoutNowLog", "0", true, false, true},
                    CompletionCase{"EndedWithoutCatalog", "0", false, true, true},
                    CompletionCase{"StillStarted", "1", true, true, true},
                    CompletionCase{"MarkMissing", nullptr, true, true, true},
                    CompletionCase{"MarkOther", "2", true, true, true}),
    [](const testing::TestParamInfo<CompletionCase>& info) { return info.param.name; });

TEST(RunCompletionOnce, FirstCompletedRunMakesTheBaselineAndLaterRunsKeepIt) {
  AgentSandbox sandbox;
  ResetState();
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "QDXStart", "0", sandbox.agentFile("ZUDURIZ.INI")),
      1);
  WriteFile(sandbox.agentFile("NV_REM.INI"), "[Diagnostics]\r\n");
  // The record is spelled NOW.LOG here and Now.Log in the cases above, and the poll finds it under
  // either spelling.
  WriteFile(sandbox.agentFile("NOW.LOG"), "first");
  WriteFile(sandbox.agentFile("nvkdiag.exe.man"), "manifest");
  state::runState.diagnosticsRunning = true;
  state::runState.savedLoadDL = "Maybe";
  // The first completion copies the record into BASE.LOG, renames nvkdiag.exe.man to
  // nvkdiag.exe.manifest, and writes savedLoadDL as LoadDL under Video in the Windows directory's
  // Nvkdiag.ini.
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_EQ(ReadFile(sandbox.agentFile("BASE.LOG")), "first");
  EXPECT_EQ(ReadFile(sandbox.agentFile("nvkdiag.exe.manifest")), "manifest");
  EXPECT_FALSE(Exists(sandbox.agentFile("nvkdiag.exe.man")));
  EXPECT_EQ(platform::ReadProfileString("Video", "LoadDL", sandbox.windowsFile("Nvkdiag.ini")),
            "Maybe");

  // A second completion with a different record leaves BASE.LOG as the first run wrote it.
  WriteFile(sandbox.agentFile("NOW.LOG"), "second");
  state::runState.diagnosticsRunning = true;
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_EQ(ReadFile(sandbox.agentFile("BASE.LOG")), "first");
  ResetState();
}

TEST(RunPoll, CancelIsPassedOnAtEveryPollWhileRunning) {
  AgentSandbox sandbox;
  ResetState();
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "QDXStart", "1", sandbox.agentFile("ZUDURIZ.INI")),
      1);
  const std::string status = state::agentPaths.rstatIniPath;

  // Idle: a cancel has nothing to reach.
  state::requestState.cancelRequested = true;
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_EQ(platform::ReadProfileString("Overall", "AbortTesting", status), "");

  // Only the run state is reset, so cancelRequested stays set from the idle check above.
  state::runState = state::RunState{};
  state::runState.diagnosticsRunning = true;
  for (int poll = 0; poll < 2; ++poll) {
    // A null value removes the key before each poll, so finding "1" afterwards shows that this
    // poll wrote it. The mark "1" keeps the run busy, so the poll keeps returning true.
    EXPECT_EQ(
        platform::WritePrivateProfileStringA("Overall", "AbortTesting", nullptr, status.c_str()),
        1);
    EXPECT_TRUE(diag::PollDiagnosticsState());
    EXPECT_EQ(platform::ReadProfileString("Overall", "AbortTesting", status), "1");
  }
  ResetState();
}

// With no mark, an idle poll is not a failed launch. Once QDXStart reads "1" while no run is in
// progress, the poll sets launchFailed and still returns false.
TEST(RunPoll, StaleStartMarkWhileIdleShowsAFailedLaunch) {
  AgentSandbox sandbox;
  ResetState();
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "QDXStart", "1", sandbox.agentFile("ZUDURIZ.INI")),
      1);
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_TRUE(state::runState.launchFailed);
  ResetState();
}

}  // namespace
