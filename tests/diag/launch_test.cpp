// Launching the real stand-in program through the process path: exact command lines, the
// handshake keys, retries, refusals, crashes, cancels and the end of a run. Waits run on a fake
// clock.
#include "diag/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "diag/decimal.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/strings.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::AgentSandbox;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr std::uint32_t kStartTick = 123456;
constexpr auto kRealWaitLimit = std::chrono::seconds(20);

// The fake clock: every sleep advances the tick count at once. Before it returns it lets the
// real stand-in catch up: it waits until the stand-in has decided, for every start the agent
// has counted, whether to show progress, so that what the next poll sees does not depend on
// the machine's speed.
std::atomic<std::uint32_t> fakeTicks{kStartTick};
std::atomic<int> sleepCount{0};
std::function<void(int)> afterSleep;
std::string handshakeFile;
std::string standInOut;
int counterBase = 0;  // "Counter" before the test's first start

std::uint32_t FakeTickCount() {
  return fakeTicks.load();
}

void FakeSleep(std::uint32_t milliseconds) {
  fakeTicks += milliseconds;
  const int sleeps = ++sleepCount;
  const int starts =
      diag::ReadDecimal(platform::ReadProfileString("Settings", "Counter", handshakeFile)) -
      counterBase;
  const auto limit = std::chrono::steady_clock::now() + kRealWaitLimit;
  while (diag::ReadDecimal(platform::ReadProfileString("Run", "Decided", standInOut)) < starts &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (afterSleep) afterSleep(sleeps);
}

const platform::ClockForTesting kFakeClock{&FakeTickCount, &FakeSleep};

class Launch : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = sandbox_.agentDirectory();
    platform::SetWindowDesktop(dir_);
    handshakeFile = dir_ + "ZUDURIZ.INI";
    standInOut = dir_ + "STANDIN.OUT";
    fakeTicks = kStartTick;
    sleepCount = 0;
    counterBase = 0;
    afterSleep = nullptr;
    platform::SetClockForTesting(&kFakeClock);
    ResetState();
    std::filesystem::copy_file(NVKQ_STANDIN_PATH, dir_ + "NVKDIAG.EXE");
    WriteFile(dir_ + "Catalog.src",
              "[Diagnostics]\r\nQDXFrontEndVersion=1\r\n"
              "[S1]\r\nTitle=Disk\r\nNumberOfTests=2\r\n1Media=0\r\n1Keyword=Read\r\n"
              "1Description=Read Test\r\n2Media=0\r\n2Keyword=Seek\r\n2Description=Seek Test\r\n"
              "[S2]\r\nTitle=Ram\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=March\r\n"
              "1Description=March C\r\n");
    Script("Catalog", "Catalog.src");
  }

  void TearDown() override {
    // A stand-in still running ends as soon as its script is gone; wait until every program
    // the agent started has made its last file access, so the sandbox goes away whole.
    std::filesystem::remove(dir_ + "STANDIN.INI");
    const int starts = diag::ReadDecimal(Handshake("Counter")) - counterBase;
    for (int start = 1; start <= starts; ++start) {
      EXPECT_TRUE(WaitForOut(("Exit" + std::to_string(start)).c_str()));
    }
    platform::SetClockForTesting(nullptr);
    afterSleep = nullptr;
    ResetState();
  }

  static void ResetState() {
    state::runState = state::RunState{};
    state::requestState.cancelRequested = false;
    state::requestState.deviceSelection.clear();
    state::languageState.languageArgument.clear();
  }

  void Script(const char* key, const char* value) {
    EXPECT_EQ(platform::WriteProfileString("Script", key, value, dir_ + "STANDIN.INI"), 1);
  }
  std::string Out(const char* key) { return platform::ReadProfileString("Run", key, standInOut); }
  std::string Handshake(const char* key) {
    return platform::ReadProfileString("Settings", key, handshakeFile);
  }
  std::string LoadDL() {
    return platform::ReadProfileString("Video", "LoadDL", sandbox_.windowsFile("Nvkdiag.ini"));
  }

  // Waits (really) until the stand-in has recorded the key, bounded.
  bool WaitForOut(const std::string& key) {
    const auto limit = std::chrono::steady_clock::now() + kRealWaitLimit;
    while (Out(key.c_str()).empty()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  AgentSandbox sandbox_;
  std::string dir_;
};

struct CommandCase {
  const char* name;
  diag::RunKind kind;
  const char* language;
  const char* tail;  // after DIR + "NVKDIAG.EXE"; "@" stands for DIR
};

class LaunchCommand : public Launch, public testing::WithParamInterface<CommandCase> {};

TEST_P(LaunchCommand, StartsTheExactCommandInTheAgentDirectoryWithAnEmptyEnvironment) {
  const CommandCase& c = GetParam();
  state::languageState.languageArgument = c.language;
  if (c.kind == diag::RunKind::test) {
    WriteFile(dir_ + "NV_REM.INI", ReadFile(dir_ + "Catalog.src"));
    state::requestState.deviceSelection = "&D2&END";
  }
  std::string expected = dir_ + "NVKDIAG.EXE" + c.tail;
  for (std::size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@')) {
    expected.replace(at, 1, dir_);
  }

  ASSERT_TRUE(diag::StartDiagnosticsRun(c.kind));
  EXPECT_TRUE(state::runState.diagnosticsRunning);
  EXPECT_FALSE(state::runState.launchFailed);
  // Written exactly, trailing blank included (reading it back would trim the blank).
  EXPECT_NE(ReadFile(handshakeFile).find("\r\nCommand=" + expected + "\r\n"), std::string::npos)
      << ReadFile(handshakeFile);
  EXPECT_EQ(Handshake("QDXFail"), "0");
  EXPECT_EQ(Handshake("Counter"), "1");
  EXPECT_EQ(Handshake("QDXStartTickCount"), std::to_string(kStartTick));

  ASSERT_TRUE(WaitForOut("Finished"));
  // The program sees the command split at its blanks, in DIR, with no environment at all.
  std::string words = expected;
  while (!words.empty() && words.back() == ' ') words.pop_back();
  EXPECT_EQ(Out("CommandLine"), words);
  EXPECT_EQ(Out("Arg0"), dir_ + "NVKDIAG.EXE");
  std::string workingDirectory = dir_;
  workingDirectory.pop_back();
  EXPECT_EQ(Out("WorkingDirectory"), workingDirectory);
  EXPECT_EQ(Out("Environment"), "empty");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LaunchCommand,
    testing::Values(
        CommandCase{"Inspect", diag::RunKind::inspect, "", " -s -f@Now.Log "},
        CommandCase{"InspectEnglish", diag::RunKind::inspect, "-lEN", " -s -f@Now.Log -lEN"},
        CommandCase{"Test", diag::RunKind::test, "", " -s -rnv_rtest.ini "},
        CommandCase{"TestGerman", diag::RunKind::test, "-lGR", " -s -rnv_rtest.ini -lGR"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(Launch, InspectRunFromLaunchToCompletion) {
  WriteFile(dir_ + "NV_REM.INI", "[Old]\r\n");
  WriteFile(dir_ + "NV_RSTAT.INI", "[Overall]\r\nLoadPercentComplete=100\r\n");
  WriteFile(dir_ + "NV_RERR.INI", "[Overall]\r\nError=old\r\n");
  WriteFile(dir_ + "nvkdiag.exe.manifest", "manifest");
  EXPECT_EQ(platform::WriteProfileString("Video", "LoadDL", "Maybe", "Nvkdiag.ini"), 1);
  EXPECT_EQ(platform::WriteProfileString("Overall", "LoadPercentComplete", "15", "NVKQDXWA.INI"),
            1);
  state::resultsTexts.failureAnalysisHtml = "old failures";
  state::runState.failureListDue = true;
  state::runState.runFinished = true;
  state::requestState.cancelRequested = true;
  Script("RunMs", "20000");

  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(Exists(dir_ + "NV_RERR.INI"));
  EXPECT_TRUE(state::resultsTexts.failureAnalysisHtml.empty());
  EXPECT_FALSE(state::runState.failureListDue);
  EXPECT_EQ(platform::ReadProfileString("Overall", "LoadPercentComplete",
                                        sandbox_.windowsFile("NVKQDXWA.INI")),
            "0");
  EXPECT_FALSE(state::runState.runFinished);
  EXPECT_FALSE(state::requestState.cancelRequested);
  EXPECT_EQ(Handshake("QDXStart"), "1");
  EXPECT_EQ(LoadDL(), "No");
  EXPECT_TRUE(Exists(dir_ + "nvkdiag.exe.man"));
  EXPECT_FALSE(Exists(dir_ + "nvkdiag.exe.manifest"));

  // Running: the program's window is the agent's own, so the poll reports no failure.
  EXPECT_TRUE(diag::PollDiagnosticsState());
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_TRUE(state::runState.diagnosticsWindowFound);

  state::requestState.cancelRequested = true;
  EXPECT_TRUE(diag::PollDiagnosticsState());
  ASSERT_TRUE(WaitForOut("Finished"));
  EXPECT_EQ(Out("Aborted"), "1");

  EXPECT_FALSE(state::runState.failureListDue);  // not while the run lasts
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_FALSE(state::runState.diagnosticsRunning);
  EXPECT_TRUE(state::runState.runFinished);
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_TRUE(state::runState.failureListDue);
  EXPECT_EQ(ReadFile(dir_ + "BASE.LOG"), ReadFile(dir_ + "Now.Log"));
  EXPECT_EQ(platform::ReadProfileString("S2", "Title", state::agentPaths.remIniPath), "Ram");
  EXPECT_EQ(LoadDL(), "Maybe");
  EXPECT_EQ(ReadFile(dir_ + "nvkdiag.exe.manifest"), "manifest");
  EXPECT_FALSE(Exists(dir_ + "nvkdiag.exe.man"));
}

// A program that finishes at once writes its "0" before the launch has even polled; the mark
// goes in before the start, so the "0" stays and the run completes as finished.
TEST_F(Launch, ProgramThatFinishesAtOnceCompletesTheRun) {
  for (int run = 1; run <= 5; ++run) {
    ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect)) << run;
    ASSERT_TRUE(WaitForOut("Exit" + std::to_string(run)));
    EXPECT_EQ(Handshake("QDXStart"), "0") << run;
    const auto limit = std::chrono::steady_clock::now() + kRealWaitLimit;
    while (diag::PollDiagnosticsState() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(state::runState.runFinished) << run;
    EXPECT_FALSE(state::runState.launchFailed) << run;
  }
}

TEST_F(Launch, TestRunRequestsTheTickedDeviceAndGetsItsResults) {
  WriteFile(dir_ + "NV_REM.INI", ReadFile(dir_ + "Catalog.src"));
  WriteFile(dir_ + "NOW.LOG", "now");
  state::requestState.deviceSelection = "&D1&END";
  Script("FailKeyword", "Seek");

  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::test));
  ASSERT_TRUE(WaitForOut("Finished"));
  const std::string status = state::agentPaths.rstatIniPath;
  EXPECT_EQ(platform::ReadProfileString("S1:Read", "Status", status), "Passed");
  EXPECT_EQ(platform::ReadProfileString("S1:Seek", "Status", status), "Failed");
  EXPECT_EQ(platform::ReadProfileString("S2:March", "Status", status), "");
  EXPECT_EQ(platform::ReadProfileString("Error List", "1Keyword", state::agentPaths.rerrIniPath),
            "Seek");
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "2", state::agentPaths.webAgentIniPath),
            "S1, Seek");
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_TRUE(state::runState.runFinished);
}

TEST_F(Launch, FirstAttemptSilentSecondWorks) {
  Script("StartOnAttempt", "2");
  Script("RunMs", "20000");
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_EQ(Handshake("Counter"), "2");
  EXPECT_EQ(Out("Starts"), "2");
  EXPECT_EQ(Handshake("QDXStart"), "1");
  // The second start came after the 30 one-second polls of the first.
  EXPECT_EQ(Handshake("QDXStartTickCount"), std::to_string(kStartTick + 30000));
}

TEST_F(Launch, CounterGrowsFromItsPreviousValue) {
  EXPECT_EQ(platform::WriteProfileString("Settings", "Counter", "41", handshakeFile), 1);
  counterBase = 41;
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_EQ(Handshake("Counter"), "42");
}

TEST_F(Launch, NeverStartingFailsAfterTwoAttempts) {
  WriteFile(dir_ + "nvkdiag.exe.manifest", "manifest");
  // What an earlier run left is gone before the launch, also when the program never starts.
  for (const char* name : {"NV_RSTAT.INI", "NV_REM.INI", "NV_RERR.INI"}) {
    WriteFile(dir_ + name, "[Overall]\r\nStatus=old\r\n");
  }
  Script("StartOnAttempt", "0");
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  for (const char* name : {"NV_RSTAT.INI", "NV_REM.INI", "NV_RERR.INI"}) {
    EXPECT_FALSE(Exists(dir_ + name)) << name;
  }
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_FALSE(state::runState.diagnosticsRunning);
  EXPECT_EQ(sleepCount.load(), 60);
  EXPECT_EQ(Handshake("Counter"), "2");
  EXPECT_EQ(Handshake("QDXStart"), "0");
  EXPECT_EQ(Handshake("QDXFail"), "1");
  // Only a completed run restores these.
  EXPECT_EQ(LoadDL(), "No");
  EXPECT_TRUE(Exists(dir_ + "nvkdiag.exe.man"));
}

// NVKDIAG.EXE is there but cannot be executed. A first attempt that cannot start it puts the
// start mark back as it found it and counts no start; a second attempt that cannot (the program
// became unusable while the first one stayed silent) ends the launch as a failure that leaves
// no mark behind.
TEST_F(Launch, ProgramThatCannotBeExecuted) {
  const std::string program = dir_ + "NVKDIAG.EXE";
  for (const char* name : {"NV_RSTAT.INI", "NV_REM.INI", "NV_RERR.INI"}) {
    WriteFile(dir_ + name, "[Overall]\r\nStatus=old\r\n");
  }
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "0", handshakeFile), 1);
  EXPECT_EQ(platform::WriteProfileString("Settings", "Counter", "41", handshakeFile), 1);
  counterBase = 41;
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_FALSE(state::runState.diagnosticsRunning);
  EXPECT_EQ(Handshake("QDXStart"), "0");
  EXPECT_EQ(Handshake("Counter"), "41");
  EXPECT_EQ(Handshake("QDXFail"), "");
  EXPECT_EQ(sleepCount.load(), 0);
  for (const char* name : {"NV_RSTAT.INI", "NV_REM.INI", "NV_RERR.INI"}) {
    EXPECT_FALSE(Exists(dir_ + name)) << name;
  }
  EXPECT_FALSE(Exists(standInOut));

  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Script("StartOnAttempt", "0");
  afterSleep = [&program](int sleeps) {
    if (sleeps == 30) {
      EXPECT_EQ(::chmod(program.c_str(), 0644), 0);
    }
  };
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_EQ(Out("Starts"), "1");
  EXPECT_EQ(Handshake("Counter"), "42");
  EXPECT_EQ(Handshake("QDXStart"), "0");
  EXPECT_EQ(Handshake("QDXFail"), "1");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
}

// The program clears its start mark but writes neither the catalog nor the record: the run is
// busy while the program lives (its files may still come), and once it has gone it ends as
// failed, with what the launch changed put back and the next launch allowed.
TEST_F(Launch, ProgramThatEndsWithoutItsFilesIsFailedOnceGone) {
  WriteFile(dir_ + "nvkdiag.exe.manifest", "manifest");
  EXPECT_EQ(platform::WriteProfileString("Video", "LoadDL", "Maybe", "Nvkdiag.ini"), 1);
  Script("WriteRecord", "0");
  Script("LingerMs", "20000");
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  const auto limit = std::chrono::steady_clock::now() + kRealWaitLimit;
  while (Handshake("QDXStart") != "0" && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Handshake("QDXStart"), "0");
  EXPECT_TRUE(diag::PollDiagnosticsState());
  EXPECT_TRUE(state::runState.diagnosticsRunning);
  EXPECT_FALSE(state::runState.launchFailed);

  // Asked to end, as a cancel would.
  EXPECT_EQ(
      platform::WriteProfileString("Overall", "AbortTesting", "1", state::agentPaths.rstatIniPath),
      1);
  ASSERT_TRUE(WaitForOut("Exit1"));
  while (diag::PollDiagnosticsState() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(state::runState.diagnosticsRunning);
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_FALSE(state::runState.runFinished);
  EXPECT_FALSE(Exists(dir_ + "NV_REM.INI"));
  EXPECT_FALSE(Exists(dir_ + "BASE.LOG"));
  EXPECT_EQ(LoadDL(), "Maybe");
  EXPECT_EQ(ReadFile(dir_ + "nvkdiag.exe.manifest"), "manifest");
  EXPECT_FALSE(Exists(dir_ + "nvkdiag.exe.man"));
  EXPECT_EQ(Handshake("QDXStart"), "0");

  Script("WriteRecord", "1");
  Script("LingerMs", "0");
  EXPECT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(state::runState.launchFailed);
}

// Progress that appears after a given number of one-second sleeps. The 29th sleep is followed
// by the 30th poll of the first attempt; after the 30th sleep the second attempt has begun.
struct ProgressCase {
  const char* name;
  int afterSleeps;
  const char* value;
  bool started;
  const char* counter;
};

class LaunchProgress : public Launch, public testing::WithParamInterface<ProgressCase> {};

TEST_P(LaunchProgress, CountsAsStartedWithinThePolls) {
  const ProgressCase& c = GetParam();
  Script("StartOnAttempt", "0");
  const std::string status = state::agentPaths.rstatIniPath;
  afterSleep = [&c, status](int sleeps) {
    if (sleeps == c.afterSleeps) {
      EXPECT_EQ(platform::WriteProfileString("Overall", "LoadPercentComplete", c.value, status), 1);
    }
  };
  EXPECT_EQ(diag::StartDiagnosticsRun(diag::RunKind::inspect), c.started);
  EXPECT_EQ(state::runState.diagnosticsRunning, c.started);
  EXPECT_EQ(Handshake("Counter"), c.counter);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, LaunchProgress,
    testing::Values(ProgressCase{"OnTheThirtiethPoll", 29, "5", true, "1"},
                    ProgressCase{"OnTheSecondAttempt", 30, "5", true, "2"},
                    ProgressCase{"LastPollOfSecondAttempt", 59, "1", true, "2"},
                    ProgressCase{"TooLate", 60, "5", false, "2"},
                    ProgressCase{"ZeroIsNoProgress", 1, "0", false, "2"},
                    ProgressCase{"TextIsNoProgress", 1, "loading", false, "2"},
                    ProgressCase{"SignAndTrailingText", 1, "+7%", true, "1"}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

TEST_F(Launch, StaleStartMarkRefusesEveryLaunch) {
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "1", handshakeFile), 1);
  WriteFile(dir_ + "NV_RSTAT.INI", "[Overall]\r\nStatus=kept\r\n");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
    EXPECT_TRUE(state::runState.launchFailed);
  }
  EXPECT_FALSE(Exists(standInOut));
  EXPECT_TRUE(Exists(dir_ + "NV_RSTAT.INI"));
  EXPECT_EQ(Handshake("Counter"), "");
}

TEST_F(Launch, ForeignDiagnosticsWindowRefusesTheLaunch) {
  auto window = platform::TopLevelWindow::create("Local.NVK.Tessara.Main");
  ASSERT_NE(window, nullptr);
  // The refresh poll while idle already shows the failure.
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_TRUE(state::runState.launchFailed);

  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_FALSE(Exists(standInOut));

  window.reset();
  EXPECT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(state::runState.launchFailed);
}

TEST_F(Launch, WindowClassMatchIsCaseSensitive) {
  auto window = platform::TopLevelWindow::create("nvk.tessara");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(state::runState.launchFailed);
}

TEST_F(Launch, BusyRunIsLeftAlone) {
  state::runState.diagnosticsRunning = true;
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "1", handshakeFile), 1);
  WriteFile(dir_ + "NV_RSTAT.INI", "[Overall]\r\nLoadPercentComplete=40\r\n");
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_TRUE(state::runState.diagnosticsRunning);
  EXPECT_TRUE(Exists(dir_ + "NV_RSTAT.INI"));
  EXPECT_EQ(Handshake("Command"), "");
}

TEST_F(Launch, MissingProgramSetsNoFlag) {
  std::filesystem::remove(dir_ + "NVKDIAG.EXE");
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_FALSE(state::runState.diagnosticsRunning);
  EXPECT_EQ(Handshake("Command"), "");
  EXPECT_EQ(LoadDL(), "");
}

// Run by root, a program that another user can replace would run their code as root: a
// program writable by others, or in a directory they can write, is refused as a failed launch
// and nothing is started.
TEST_F(Launch, ReplaceableProgramIsNotRun) {
  const std::string program = dir_ + "NVKDIAG.EXE";
  const struct {
    const char* name;
    const char* target;  // what NVKDIAG.EXE is
    mode_t mode;         // of the target
    mode_t directoryMode;
  } cases[] = {
      {"program writable by others", "NVKDIAG.EXE", 0757, 0700},
      {"program writable by its group", "NVKDIAG.EXE", 0775, 0700},
      {"agent directory writable by others", "NVKDIAG.EXE", 0755, 0777},
      {"link to a program in a directory others write", "open/NVKDIAG.EXE", 0755, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetState();
    const std::string target = dir_ + c.target;
    if (target != program) {
      std::filesystem::create_directories(dir_ + "open");
      ASSERT_EQ(::chmod((dir_ + "open").c_str(), 0777), 0);
      std::filesystem::rename(program, target);
      ASSERT_EQ(::symlink(target.c_str(), program.c_str()), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.directoryMode), 0);
    EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
    EXPECT_TRUE(state::runState.launchFailed);
    EXPECT_NE(state::runState.launchRefusal.find(" can be written by other users"),
              std::string::npos)
        << state::runState.launchRefusal;
    EXPECT_FALSE(Exists(standInOut)) << "the program ran";
    EXPECT_EQ(Handshake("QDXStart"), "");
    // Put back as it was.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    if (target != program) {
      std::filesystem::remove(program);
      std::filesystem::rename(target, program);
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  ResetState();
  EXPECT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect)) << "a trusted program runs";
}

TEST_F(Launch, OverLongSelectionStartsNothing) {
  WriteFile(dir_ + "NV_REM.INI", ReadFile(dir_ + "Catalog.src"));
  WriteFile(dir_ + "NV_RSTAT.INI", "[Overall]\r\nStatus=kept\r\n");
  state::requestState.deviceSelection = std::string(state::kMaxDeviceSelection + 1, '&');
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::test));
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_FALSE(Exists(standInOut));
  EXPECT_FALSE(Exists(dir_ + "NV_RTEST.INI"));
  EXPECT_TRUE(Exists(dir_ + "NV_RSTAT.INI"));

  // The longest selection kept whole still runs.
  state::requestState.deviceSelection = "&D2" + std::string(state::kMaxDeviceSelection - 3, '&');
  EXPECT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::test));
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "1", state::agentPaths.rtestIniPath),
            "S2, March");
}

TEST_F(Launch, CrashedRunIsShownAsFailedAndFreesTheNextLaunch) {
  Script("CrashAfterProgress", "1");
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  // The program died without clearing its mark: once it is gone, the poll ends the run as failed
  // instead of waiting for a mark that nobody will write.
  const auto limit = std::chrono::steady_clock::now() + kRealWaitLimit;
  while (diag::PollDiagnosticsState() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_FALSE(state::runState.diagnosticsRunning);
  EXPECT_FALSE(state::runState.runFinished);
  EXPECT_TRUE(state::runState.launchFailed);
  // What the dead run wrote of its failures is still shown.
  EXPECT_TRUE(state::runState.failureListDue);
  EXPECT_EQ(Handshake("QDXStart"), "0");
  EXPECT_EQ(Handshake("QDXFail"), "1");
  EXPECT_EQ(Out("Finished"), "");

  // The next launch is not refused.
  Script("CrashAfterProgress", "0");
  EXPECT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_FALSE(state::runState.launchFailed);
  EXPECT_EQ(Handshake("Counter"), "2");
}

TEST_F(Launch, StaleMarkRefusesLaunchesAfterARestart) {
  Script("CrashAfterProgress", "1");
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  // A restarted agent knows of no run: the mark left by the dead program refuses the launch.
  state::runState = state::RunState{};
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_TRUE(state::runState.launchFailed);
  EXPECT_EQ(Handshake("QDXStart"), "1");
  EXPECT_EQ(Handshake("Counter"), "1");
}

TEST_F(Launch, IgnoredCancelIsRepeatedUntilTheProgramEnds) {
  Script("HonourAbort", "0");
  Script("RunMs", "20000");
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  state::requestState.cancelRequested = true;
  const std::string status = state::agentPaths.rstatIniPath;
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(
        platform::WritePrivateProfileStringA("Overall", "AbortTesting", nullptr, status.c_str()),
        1);
    EXPECT_TRUE(diag::PollDiagnosticsState());
    EXPECT_EQ(platform::ReadProfileString("Overall", "AbortTesting", status), "1");
  }
  EXPECT_EQ(Out("Aborted"), "");
  EXPECT_EQ(Out("Finished"), "");
}

TEST_F(Launch, SavedLoadDLSurvivesAFailedLaunch) {
  EXPECT_EQ(platform::WriteProfileString("Video", "LoadDL", "Maybe", "Nvkdiag.ini"), 1);
  Script("StartOnAttempt", "0");
  EXPECT_FALSE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_EQ(LoadDL(), "No");

  Script("StartOnAttempt", "1");
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  ASSERT_TRUE(WaitForOut("Finished"));
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_EQ(LoadDL(), "Maybe");
}

TEST_F(Launch, MissingLoadDLIsRestoredAsYes) {
  ASSERT_TRUE(diag::StartDiagnosticsRun(diag::RunKind::inspect));
  EXPECT_EQ(LoadDL(), "No");
  ASSERT_TRUE(WaitForOut("Finished"));
  EXPECT_FALSE(diag::PollDiagnosticsState());
  EXPECT_EQ(LoadDL(), "Yes");
}

}  // namespace
