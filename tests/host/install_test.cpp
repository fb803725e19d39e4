// The installation: this build installed into a scratch prefix lays out programs, agent
// directory, App Paths entry and systemd unit; the installed agent runs from that layout; the
// unit passes the service manager's own check.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_program.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::HttpGet;
using agent_program::Process;
using testing_support::ReadFile;
using testing_support::ScratchDirectory;

// Runs a shell command with its output in `log`; its exit status.
int RunCommand(const std::string& command, const std::string& log) {
  const int status = std::system((command + " >'" + log + "' 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    prefix_ = scratch_.path() + "prefix";
    programs_ = prefix_ + "/lib/nvkqdx/";
    state_ = prefix_ + "/var/lib/nvkqdx/";
    unit_ = prefix_ + "/lib/systemd/system/NvkQdxWebAgent.service";
    // The installed agent is started by hand, even when the tests run under a service manager.
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
  }

  void SetUp() override {
    // A state directory fixed at configure time would be written outside the scratch prefix.
    const std::string cache = ReadFile(std::string(NVKQ_BINARY_DIR) + "/CMakeCache.txt");
    const std::string fixed = "NVKQ_INSTALL_STATE_DIR:PATH=";
    const std::size_t at = cache.find(fixed);
    if (at == std::string::npos || cache.compare(at + fixed.size(), 1, "\n") != 0) {
      GTEST_SKIP() << "this build fixes NVKQ_INSTALL_STATE_DIR; a test does not install it";
    }
  }

  // Installs this build into the scratch prefix; false (with the log) when that failed.
  bool Install() {
    const std::string log = scratch_.file("install.log");
    const int status = RunCommand(std::string("'") + NVKQ_CMAKE_COMMAND + "' --install '" +
                                      NVKQ_BINARY_DIR + "' --prefix '" + prefix_ + "'",
                                  log);
    EXPECT_EQ(status, 0) << ReadFile(log);
    return status == 0;
  }

  ScratchDirectory scratch_;
  std::string prefix_;
  std::string programs_;
  std::string state_;
  std::string unit_;
};

TEST_F(InstallTest, LaysOutProgramsAgentDirectoryRegistryAndUnit) {
  ASSERT_TRUE(Install());
  for (const char* name : {"nvkqdxag", "NVKDIAG.EXE", "nvkqdx-password", "NvkMC.dll"}) {
    EXPECT_TRUE(fs::exists(programs_ + name)) << name;
  }
  EXPECT_TRUE(fs::exists(programs_ + "html/QDX"));

  // The agent directory links to the programs' directory and holds nothing else yet.
  for (const char* name : {"NVKDIAG.EXE", "html"}) {
    const fs::path link = state_ + "agent/" + name;
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), fs::path(programs_ + name));
  }
  const std::string registry = ReadFile(state_ + "registry.ini");
  EXPECT_NE(registry.find("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App "
                          "Paths\\NVKQDXAG.EXE]\r\nPath=" +
                          state_ + "agent\r\n"),
            std::string::npos)
      << registry;

  const std::string unit = ReadFile(unit_);
  const std::string root = state_.substr(0, state_.size() - 1);
  for (const std::string& line : std::vector<std::string>{
           "Type=notify", "Restart=on-failure", "ExecStart=" + programs_ + "nvkqdxag",
           "Environment=NVKQDX_SYSTEM_ROOT=" + root, "WorkingDirectory=" + state_ + "agent",
           "ReadWritePaths=" + root, "NoNewPrivileges=yes", "ProtectSystem=strict",
           "ProtectHome=yes", "PrivateTmp=yes"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  // A stop command run by the unit would wait on the unit's own stop.
  EXPECT_EQ(unit.find("ExecStop="), std::string::npos) << unit;

  // Installing again changes nothing in the registry.
  ASSERT_TRUE(Install());
  EXPECT_EQ(ReadFile(state_ + "registry.ini"), registry);
}

TEST_F(InstallTest, InstalledAgentRunsInItsAgentDirectory) {
  ASSERT_TRUE(Install());
  const std::string root = state_.substr(0, state_.size() - 1);
  Process agent(programs_ + "nvkqdxag", {},
                {{"NVKQDX_SYSTEM_ROOT", root}, {"NVKQDX_LISTEN", "127.0.0.1:0"}});
  const int port = agent.listeningPort();
  ASSERT_NE(port, 0) << agent.errors();
  // Pages come through the agent directory's link; the handshake file lands beside the links.
  EXPECT_NE(HttpGet(port, "/QDX/nvkdiag.gif").find(" 200 "), std::string::npos);
  const std::string page = HttpGet(port, "/QDX?LC");
  EXPECT_NE(page.find(" 200 "), std::string::npos) << page.substr(0, 300);
  EXPECT_TRUE(fs::exists(state_ + "agent/ZUDURIZ.INI"));
  EXPECT_NE(ReadFile(state_ + "registry.ini").find("/QDX?LC"), std::string::npos);
  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(agent.waitForExit(), 0);
}

TEST_F(InstallTest, UnitPassesTheServiceManagersCheck) {
  if (RunCommand("command -v systemd-analyze", scratch_.file("which.log")) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  ASSERT_TRUE(Install());
  const std::string log = scratch_.file("verify.log");
  EXPECT_EQ(RunCommand("systemd-analyze verify '" + unit_ + "'", log), 0) << ReadFile(log);
  const std::string output = ReadFile(log);
  EXPECT_EQ(output.find("NvkQdxWebAgent.service:"), std::string::npos) << output;
}

}  // namespace
