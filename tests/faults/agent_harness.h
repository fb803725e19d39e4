// The real agent program in a scratch copy of the agent directory, with the scriptable stand-in
// installed as its diagnostics program, for the fault and bad-input tests.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "tests/support/agent_program.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

namespace faults {

namespace fs = std::filesystem;

// Waits, polling, until `done` holds or `limit` has passed; whether it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() {
    ::setenv("NVKQDX_LISTEN", "127.0.0.1:0", 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
  }
  ~AgentFixture() override {
    KillAgent();
    // The stand-in ends by itself once its script is gone; those that do not are killed.
    std::error_code ignored;
    fs::remove(dir() + "STANDIN.INI", ignored);
    for (int pid : StandInProcesses()) ::kill(pid, SIGKILL);
    (void)WaitFor([&] { return StandInProcesses().empty(); }, std::chrono::seconds(5));
    ::unsetenv("NVKQDX_LISTEN");
  }

  // Copies the staged agent directory into `directory` (the sandbox's by default) with the
  // stand-in as its diagnostics program.
  void InstallAgent(const std::string& directory = "") {
    dir_ = directory.empty() ? sandbox_.agentDirectory() : directory;
    program_ = agent_program::CopyStagedAgentTo(dir_);
    fs::copy_file(NVKQ_STANDIN_PATH, dir_ + "NVKDIAG.EXE", fs::copy_options::overwrite_existing);
  }

  const std::string& dir() const { return dir_.empty() ? sandbox_.agentDirectory() : dir_; }
  std::string file(const std::string& name) const { return dir() + name; }

  void Script(const std::string& key, const std::string& value) {
    EXPECT_EQ(platform::WriteProfileString("Script", key, value, file("STANDIN.INI")), 1);
  }
  std::string Handshake(const std::string& key) {
    return platform::ReadProfileString("Settings", key, file("ZUDURIZ.INI"));
  }

  // Starts the agent and waits until it listens; the port, 0 when it did not come up.
  int StartAgent() {
    agent_ = agent_program::Process(program_, {});
    port_ = agent_.listeningPort();
    EXPECT_NE(port_, 0) << "standard error so far: " << agent_.errors();
    return port_;
  }

  // Kills the agent at once, as a crash or a power-cut of the process would.
  void KillAgent() {
    // The replaced process is killed and reaped as it goes.
    agent_ = agent_program::Process();
    port_ = 0;
  }

  // The agent process still exists (not ended, not a zombie).
  bool AgentAlive() { return agent_.running(); }

  http_test::Reply Get(const std::string& target) { return http_test::Get(port_, target); }
  // A page with the language set, as a browser asks for it after the entry redirect.
  std::string Page(const std::string& query = "LANG=EN") {
    const http_test::Reply reply = Get("/QDX?" + query);
    EXPECT_EQ(reply.status, 200) << query.substr(0, 100);
    return reply.body;
  }

  // The running stand-ins of this agent directory.
  std::vector<int> StandInProcesses() const {
    std::vector<int> found;
    if (dir().empty()) return found;
    const std::string program = dir() + "NVKDIAG.EXE";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe.string() == program) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
  }

  testing_support::AgentSandbox sandbox_;
  std::string dir_;
  std::string program_;
  agent_program::Process agent_;
  int port_ = 0;
};

}  // namespace faults
