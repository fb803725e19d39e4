// Shared test fixtures: a scratch agent directory and system root per test, and small file helpers.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// A fresh directory under /tmp, removed with its contents when the object dies.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // The directory, ending in '/'.
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

// Points NVKQDX_SYSTEM_ROOT at a scratch directory and composes the agent paths for a scratch
// agent directory; both are undone when the object dies.
class AgentSandbox {
 public:
  AgentSandbox();
  ~AgentSandbox();

  const std::string& agentDirectory() const { return agent_.path(); }
  const std::string& systemRoot() const { return root_.path(); }
  std::string agentFile(std::string_view name) const { return agent_.file(name); }
  // The Windows directory of the sandbox's system root, ending in '/'.
  std::string windowsFile(std::string_view name) const;

 private:
  ScratchDirectory root_;
  ScratchDirectory agent_;
  std::string savedRoot_;
  bool hadRoot_ = false;
};

// What a shell command did: its exit status (124 when it ran out of time, -1 when it could not
// be run or a signal ended it) and what it wrote.
struct CommandOutput {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};
// Runs `command` with sh, `input` on its standard input, for at most 60 seconds.
CommandOutput RunShellCommand(const std::string& command, std::string_view input = "");

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace testing_support
