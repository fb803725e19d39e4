// Faults around a diagnostics run, through the real agent and the stand-in program: the program
// killed mid-run, and the agent killed and restarted while a run is on.
#include <signal.h>

#include "tests/faults/agent_harness.h"

namespace {

using faults::WaitFor;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kProgressBar = "BGCOLOR=\"#0000FF\"";
constexpr const char* kLaunchFailed = "Failed to remotely launch Tessara.";

class RunFaults : public faults::AgentFixture {
 protected:
  void SetUp() override {
    InstallAgent();
    WriteFile(file("Catalog.src"),
              "[Diagnostics]\r\nQDXFrontEndVersion=1\r\n"
              "[S1]\r\nTitle=Disk\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=Read\r\n"
              "1Description=Read Test\r\n");
    Script("Catalog", "Catalog.src");
    Script("RunMs", "20000");
    ASSERT_NE(StartAgent(), 0);
  }

  std::string Out(const std::string& key) {
    return platform::ReadProfileString("Run", key, file("STANDIN.OUT"));
  }

  // Refreshes the page (each refresh polls the run) until `wanted` holds; the last page.
  std::string RefreshUntil(const std::function<bool(const std::string&)>& wanted) {
    std::string page;
    (void)WaitFor([&] {
      page = Page();
      return wanted(page);
    });
    return page;
  }

  static bool Shows(const std::string& page, const char* text) {
    return page.find(text) != std::string::npos;
  }

  // Starts a short inspect run and waits until it has completed: the page offers the devices.
  void InspectToCompletion() {
    Script("RunMs", "0");
    const std::string started = Page("LANG=EN&OPTION=INSPECT");
    EXPECT_FALSE(Shows(started, kLaunchFailed));
    const std::string page = RefreshUntil([](const std::string& p) {
      return !Shows(p, kProgressBar) && p.find("NAME=D_1") != std::string::npos;
    });
    EXPECT_FALSE(Shows(page, kLaunchFailed));
    EXPECT_NE(page.find("NAME=D_1"), std::string::npos)
        << page.substr(std::min(page.size(), page.find("</main>") - 3000), 3000);
    EXPECT_EQ(Handshake("QDXStart"), "0");
  }
};

TEST_F(RunFaults, ProgramKilledMidRunEndsTheRunAsFailedAndAllowsANewOne) {
  ASSERT_TRUE(Shows(Page("LANG=EN&OPTION=INSPECT"), kProgressBar));
  const std::vector<int> programs = StandInProcesses();
  ASSERT_EQ(programs.size(), 1u);
  ASSERT_EQ(::kill(programs[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return StandInProcesses().empty(); }));

  // The program left "QDXStart" = "1" behind; the agent must not show it running for ever.
  const std::string page =
      RefreshUntil([](const std::string& p) { return !Shows(p, kProgressBar); });
  EXPECT_FALSE(Shows(page, kProgressBar)) << "the killed run is still shown as running";
  EXPECT_TRUE(Shows(page, kLaunchFailed)) << page.substr(0, 2000);
  EXPECT_EQ(Handshake("QDXStart"), "0");
  EXPECT_EQ(Handshake("QDXFail"), "1");
  EXPECT_EQ(Out("Finished"), "");
  EXPECT_FALSE(testing_support::Exists(file("BASE.LOG")));  // no baseline from a dead run
  EXPECT_TRUE(AgentAlive());

  InspectToCompletion();
  EXPECT_EQ(Out("Starts"), "2");
  EXPECT_TRUE(AgentAlive());
}

TEST_F(RunFaults, ProgramKilledDuringATestRunDoesNotReportItFinished) {
  InspectToCompletion();
  Script("RunMs", "20000");
  ASSERT_TRUE(Shows(Page("LANG=EN&OPTION=TEST&d1&end"), kProgressBar));
  const std::vector<int> programs = StandInProcesses();
  ASSERT_EQ(programs.size(), 1u);
  ASSERT_EQ(::kill(programs[0], SIGKILL), 0);
  const std::string page =
      RefreshUntil([](const std::string& p) { return !Shows(p, kProgressBar); });
  EXPECT_TRUE(Shows(page, kLaunchFailed)) << page.substr(0, 2000);
  EXPECT_EQ(Handshake("QDXStart"), "0");
  InspectToCompletion();
}

TEST_F(RunFaults, AgentRestartedWhileTheProgramRunsShowsTheForeignRunAndRecovers) {
  ASSERT_TRUE(Shows(Page("LANG=EN&OPTION=INSPECT"), kProgressBar));
  KillAgent();
  ASSERT_EQ(StandInProcesses().size(), 1u);
  ASSERT_NE(StartAgent(), 0);

  // The program still runs with its window: start-up keeps its mark, the new agent refuses to
  // start a second one and says so.
  EXPECT_EQ(Handshake("QDXStart"), "1");
  const std::string page = Page("LANG=EN&OPTION=INSPECT");
  EXPECT_TRUE(Shows(page, kLaunchFailed)) << page.substr(0, 2000);
  EXPECT_FALSE(Shows(page, kProgressBar));
  EXPECT_EQ(Out("Starts"), "1");

  // Once it has ended by itself (asked here the way a cancel would), a new run starts and
  // completes.
  EXPECT_EQ(platform::WriteProfileString("Overall", "AbortTesting", "1", file("NV_RSTAT.INI")), 1);
  ASSERT_TRUE(WaitFor([&] { return Out("Finished") == "1" && StandInProcesses().empty(); }));
  InspectToCompletion();
  EXPECT_EQ(Out("Starts"), "2");
}

TEST_F(RunFaults, AgentAndProgramBothKilledLeaveNoStaleMarkAfterRestart) {
  ASSERT_TRUE(Shows(Page("LANG=EN&OPTION=INSPECT"), kProgressBar));
  KillAgent();
  for (int pid : StandInProcesses()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return StandInProcesses().empty(); }));
  EXPECT_EQ(Handshake("QDXStart"), "1");

  // No diagnostics window at start-up: the dead run's mark is reset.
  ASSERT_NE(StartAgent(), 0);
  // The reset follows the server's start, so it may come just after the agent listens.
  EXPECT_TRUE(WaitFor([&] { return Handshake("QDXStart") == "0"; }));
  const std::string page = Page();
  EXPECT_FALSE(Shows(page, kLaunchFailed));
  EXPECT_FALSE(Shows(page, kProgressBar));
  InspectToCompletion();
}

}  // namespace
