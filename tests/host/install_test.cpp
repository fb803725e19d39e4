// The installation: this build installed into a scratch prefix lays out programs, agent
// directory, App Paths entry and systemd unit; the installed agent runs from that layout; the
// unit passes the service manager's own check; the uninstall removes what the install wrote and
// keeps the agent's state, which the purge removes too.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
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

  // The value of an entry of this build's CMake cache; empty when it has none.
  static std::string CacheValue(const std::string& name) {
    const std::string cache = ReadFile(std::string(NVKQ_BINARY_DIR) + "/CMakeCache.txt");
    const std::size_t at = cache.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    const std::size_t value = cache.find('=', at) + 1;
    return cache.substr(value, cache.find('\n', value) - value);
  }

  // Installs this build into `prefix` (the scratch prefix unless given), with environment
  // assignments put before the command; false (with the log) when that failed. The unit goes
  // into the prefix too unless the assignments say otherwise: systemd's own directory is the
  // machine's. The manifest the install writes into the build directory is kept in the scratch
  // directory: installs of tests that run side by side would overwrite each other's.
  bool Install(const std::string& assignments = "", std::string prefix = "") {
    if (prefix.empty()) prefix = prefix_;
    std::string environment = assignments;
    if (environment.find("DESTDIR=") == std::string::npos) {
      environment += " NVKQ_SYSTEMD_UNIT_DIR='" + prefix + "/lib/systemd/system'";
    }
    const std::string log = scratch_.file("install.log");
    const std::string lockPath = std::string(NVKQ_BINARY_DIR) + "/install-tests.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(lock, 0) << lockPath;
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
    const int status =
        RunCommand("env " + environment + " '" + NVKQ_CMAKE_COMMAND + "' --install '" +
                       NVKQ_BINARY_DIR + "' --prefix '" + prefix + "'",
                   log);
    std::error_code ignored;
    fs::copy_file(std::string(NVKQ_BINARY_DIR) + "/install_manifest.txt", manifest_,
                  fs::copy_options::overwrite_existing, ignored);
    ::close(lock);
    EXPECT_EQ(status, 0) << ReadFile(log);
    return status == 0;
  }

  // Runs the "uninstall" or "purge" target on the kept manifest; its exit status.
  int Uninstall(const std::string& target, const std::string& assignments) {
    const std::string log = scratch_.file(target + ".log");
    const int status = RunCommand("env " + assignments + " NVKQ_INSTALL_MANIFEST='" + manifest_ +
                                      "' '" + NVKQ_CMAKE_COMMAND + "' --build '" + NVKQ_BINARY_DIR +
                                      "' --target " + target,
                                  log);
    EXPECT_EQ(status, 0) << ReadFile(log);
    return status;
  }

  ScratchDirectory scratch_;
  std::string manifest_ = scratch_.file("install_manifest.txt");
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

namespace {

// What lies below `directory`, relative to it: its files and links, or everything.
enum class Listing { filesAndLinks, everything };
std::set<std::string> EntriesBelow(const std::string& directory, Listing listing) {
  std::set<std::string> entries;
  if (!fs::exists(directory)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (listing == Listing::everything || !entry.is_directory() || entry.is_symlink()) {
      entries.insert(entry.path().string().substr(directory.size()));
    }
  }
  return entries;
}

// Staged (DESTDIR) into a prefix of its own, as a package build would do it: the unit lands in
// systemd's unit directory whatever the prefix; the uninstall takes away everything the install
// wrote, the password beside the library included, and keeps what the agent wrote; the purge
// takes that too and leaves nothing.
TEST_F(InstallTest, UninstallRemovesWhatTheInstallWroteAndPurgeTheRest) {
  const std::string staging = scratch_.path() + "staging";
  const std::string prefix = "/opt/nvkqdx";
  const std::string assignments = "DESTDIR='" + staging + "'";
  ASSERT_TRUE(Install(assignments, prefix));
  const std::string unitDirectory = CacheValue("NVKQ_SYSTEMD_UNIT_DIR");
  ASSERT_NE(unitDirectory, "");
  const std::string unit = ReadFile(staging + unitDirectory + "/NvkQdxWebAgent.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/lib/nvkqdx/nvkqdxag\n"), std::string::npos)
      << unit;
  const std::string installed = staging + prefix;
  const std::string state = installed + "/var/lib/nvkqdx/";
  for (const char* link : {"agent/NVKDIAG.EXE", "agent/html"}) {
    EXPECT_TRUE(fs::is_symlink(state + link)) << link;
  }

  // What running the agent and its password command leave behind.
  testing_support::WriteFile(state + "agent/NOW.LOG", "[System]\r\n");
  const std::string agentKey =
      "[HKEY_LOCAL_MACHINE\\Software\\Norvak\\Norvak Web Snapin\\NvkQdxWebAgent]\r\nURL=\r\n";
  testing_support::WriteFile(state + "registry.ini", ReadFile(state + "registry.ini") + agentKey);
  testing_support::WriteFile(installed + "/lib/nvkqdx/NvkMC.pwd", "$argon2id$v=19$x\n");
  fs::create_directories(state + "windows");

  ASSERT_EQ(Uninstall("uninstall", assignments), 0);
  const std::string statePath = "/opt/nvkqdx/var/lib/nvkqdx/";
  EXPECT_EQ(EntriesBelow(staging, Listing::filesAndLinks),
            (std::set<std::string>{statePath + "agent/NOW.LOG", statePath + "registry.ini"}));
  EXPECT_EQ(ReadFile(state + "registry.ini"), agentKey);
  EXPECT_TRUE(fs::is_directory(state + "windows"));

  ASSERT_EQ(Uninstall("purge", assignments), 0);
  EXPECT_EQ(EntriesBelow(staging, Listing::everything), std::set<std::string>{});
}

}  // namespace
