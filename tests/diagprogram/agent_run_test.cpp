// The diagnostics program driven by the agent's own launch and run poll: an inspect run, then a
// test run of the first device, end to end through the handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "diag/catalog.h"
#include "diag/launch.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/strings.h"
#include "tests/support/test_support.h"

namespace {

using platform::ReadProfileString;

// The launch polls once a second; here a poll's sleep is a tenth of that (still ample for a
// loaded machine to start the program) and the tick count follows it.
std::atomic<std::uint32_t> ticks{1000};
std::uint32_t Ticks() {
  return ticks.load();
}
void ShortSleep(std::uint32_t milliseconds) {
  ticks += milliseconds;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
const platform::ClockForTesting kShortClock{&Ticks, &ShortSleep};

class AgentRun : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = sandbox_.agentDirectory();
    platform::SetWindowDesktop(dir_);
    platform::SetClockForTesting(&kShortClock);
    Reset();
    std::filesystem::copy_file(NVKQ_AGENT_DIR "/NVKDIAG.EXE", dir_ + "NVKDIAG.EXE");
    // The administrator's bound on each test keeps the run short.
    EXPECT_EQ(
        platform::WriteProfileString("Settings", "TestDurationMs", "100", dir_ + "ZUDURIZ.INI"), 1);
  }
  void TearDown() override {
    platform::SetClockForTesting(nullptr);
    Reset();
  }
  static void Reset() {
    state::runState = state::RunState{};
    state::requestState.cancelRequested = false;
    state::requestState.deviceSelection.clear();
    state::languageState.languageArgument.clear();
  }
  // Polls as the refresh tag does until the run is complete; false when it never completes.
  static bool WaitForCompletion() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (diag::PollDiagnosticsState()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  testing_support::AgentSandbox sandbox_;
  std::string dir_;
};

TEST_F(AgentRun, InspectThenTestTheFirstDevice) {
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  ASSERT_TRUE(WaitForCompletion());
  EXPECT_TRUE(state::runState.runFinished);
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_TRUE(testing_support::Exists(dir_ + "BASE.LOG"));
  EXPECT_EQ(ReadProfileString("Settings", "QDXStart", dir_ + "ZUDURIZ.INI"), "0");

  diag::TestCatalog catalog;
  ASSERT_GE(catalog.deviceCount(), 1);
  ASSERT_EQ(catalog.devices()[0].sectionName, "Processors");

  state::requestState.deviceSelection = "&D1&END";
  state::languageState.languageArgument = "-lGR";
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::test));
  ASSERT_TRUE(WaitForCompletion());
  EXPECT_FALSE(state::runState.launchFailed);
  const std::string status = dir_ + "NV_RSTAT.INI";
  EXPECT_EQ(ReadProfileString("Overall", "NumberOfTests", status), "3");
  EXPECT_EQ(ReadProfileString("Overall", "PercentComplete", status), "100");
  EXPECT_EQ(ReadProfileString("Overall", "Status", status), "Alle Tests bestanden");
  EXPECT_EQ(ReadProfileString("Processors:Arithmetic Test", "TestComplete", status), "1");
  EXPECT_EQ(ReadProfileString("Processors:Checksum Test", "TestComplete", status), "1");
  EXPECT_EQ(ReadProfileString("Processors:Hardware Error Log Check", "TestComplete", status), "1");
  EXPECT_EQ(ReadProfileString("Error List", "NumberOfErrors", dir_ + "NV_RERR.INI"), "0");
}

TEST_F(AgentRun, CancelReachesTheProgram) {
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  ASSERT_TRUE(WaitForCompletion());
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "TestDurationMs", "600000", dir_ + "ZUDURIZ.INI"),
      1);
  state::requestState.deviceSelection = "&D1&END";
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::test));
  state::requestState.cancelRequested = true;
  ASSERT_TRUE(WaitForCompletion());
  EXPECT_EQ(ReadProfileString("Overall", "Status", dir_ + "NV_RSTAT.INI"), "Testing aborted");
  EXPECT_EQ(ReadProfileString("Settings", "QDXStart", dir_ + "ZUDURIZ.INI"), "0");
}

}  // namespace
