// Shared test fixtures.
#include "tests/support/test_support.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/instance.h"
#include "state/agent_paths.h"

namespace testing_support {

ScratchDirectory::ScratchDirectory() {
  // mkdtemp replaces the XXXXXX with unique characters and creates the directory. path_ keeps a
  // trailing '/' so that file names can be appended directly.
  char pattern[] = "/tmp/nvkq-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::string(made) + "/";
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

AgentSandbox::AgentSandbox() {
  // The previous value is saved so the destructor can restore it, or unset the variable if there
  // was none.
  if (const char* root = std::getenv("NVKQDX_SYSTEM_ROOT")) {
    hadRoot_ = true;
    savedRoot_ = root;
  }
  std::string root = root_.path();
  // This drops the trailing '/' that path() carries.
  root.pop_back();
  ::setenv("NVKQDX_SYSTEM_ROOT", root.c_str(), 1);
  state::ComposeAgentPaths(agent_.path());
  // The sandbox's agent sees the windows of programs started in its own directory only: a
  // diagnostics program that another test runs at the same time is none of its business.
  platform::SetWindowDesktop(agent_.path());
}

AgentSandbox::~AgentSandbox() {
  // This undoes the constructor's settings in reverse order.
  platform::SetWindowDesktop("");
  state::ClearAgentPaths();
  if (hadRoot_) {
    ::setenv("NVKQDX_SYSTEM_ROOT", savedRoot_.c_str(), 1);
  } else {
    ::unsetenv("NVKQDX_SYSTEM_ROOT");
  }
}

std::string AgentSandbox::windowsFile(std::string_view name) const {
  return root_.path() + "windows/" + std::string(name);
}

CommandOutput RunShellCommand(const std::string& command, std::string_view input) {
  ScratchDirectory files;
  WriteFile(files.file("command.sh"), command);
  WriteFile(files.file("input"), input);
  // The command and its input go through files, run by sh under a 60-second timeout. Output and
  // errors are captured in files that are read back before `files` removes them.
  const std::string line = "timeout 60 sh '" + files.file("command.sh") + "' <'" +
                           files.file("input") + "' >'" + files.file("output") + "' 2>'" +
                           files.file("errors") + "'";
  const int status = std::system(line.c_str());
  CommandOutput result;
  // The status keeps its default when system fails or the shell does not exit normally.
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.output = ReadFile(files.file("output"));
  result.errors = ReadFile(files.file("errors"));
  return result;
}

void WriteFile(const std::string& path, std::string_view content) {
  // trunc replaces any earlier content; binary writes the bytes unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

}  // namespace testing_support
