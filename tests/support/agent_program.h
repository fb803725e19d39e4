// Helpers for tests that start the real agent program: copy the staged agent, start it with extra
// environment, read its standard error, wait for it with a bound, talk HTTP to it, read the
// published URL.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/agent.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace agent_program {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The built agent program; NVKQ_AGENT_PATH in the environment points elsewhere.
inline std::string StagedAgentProgram() {
  const char* path = std::getenv("NVKQ_AGENT_PATH");
  return path != nullptr && *path != '\0' ? path : NVKQ_AGENT_PATH;
}

// Copies the staged agent directory into `directory` (ending in '/'); the copied program.
inline std::string CopyStagedAgentTo(const std::string& directory) {
  namespace fs = std::filesystem;
  const fs::path staged = StagedAgentProgram();
  fs::copy(staged.parent_path(), directory,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return directory + staged.filename().string();
}

// Copies the staged agent directory into the sandbox's agent directory; the copied program.
inline std::string CopyStagedAgent(const testing_support::AgentSandbox& sandbox) {
  const std::string program = CopyStagedAgentTo(sandbox.agentDirectory());
  // The agent starts only beside a diagnostics program; the stand-in serves when the real one
  // has not been built.
  if (!std::filesystem::exists(sandbox.agentFile("NVKDIAG.EXE"))) {
    std::filesystem::copy_file(NVKQ_STANDIN_PATH, sandbox.agentFile("NVKDIAG.EXE"));
  }
  return program;
}

// A started program with its standard error on a pipe. Killed and reaped if still running when
// the object dies.
class Process {
 public:
  Process() = default;
  Process(const std::string& program, const std::vector<std::string>& args,
          const Environment& extra = {}) {
    // Everything is made before the fork: the child only calls what is safe between fork and
    // exec.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      bool replaced = false;
      for (const auto& [name, value] : extra) {
        if (variable.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
      }
      if (!replaced) variables.push_back(variable);
    }
    for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
    // Agents of tests that run side by side must not refuse launches for each other's programs.
    variables.push_back("NVKQDX_WINDOW_SCOPE=agent");
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeEnds[1], 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    errorPipe_ = pipeEnds[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errorPipe_ >= 0) ::close(errorPipe_);
  }
  Process(Process&& other) noexcept { *this = std::move(other); }
  Process& operator=(Process&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(errorPipe_, other.errorPipe_);
    std::swap(errors_, other.errors_);
    return *this;
  }

  pid_t pid() const { return pid_; }

  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return true;
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  // Waits up to 30 seconds for the end; the exit status (128 + signal), or -1 (then killed).
  int waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return exitStatus_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  bool signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

  // Reads standard error until `marker` appears (true) or 30 seconds pass or it ends (false).
  bool readErrorsUntil(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (errors_.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !readSome(200)) return false;
    }
    return true;
  }

  // Everything written to standard error up to its end (at most 30 seconds).
  const std::string& readAllErrors() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && readSome(200)) {
    }
    return errors_;
  }

  const std::string& errors() const { return errors_; }

  // The port of the start-up line ("nvkqdxag: listening on <scheme>://<host>:<port>/QDX?LC
  // (agent directory ..., system directory ...)"), 0 when it does not come.
  int listeningPort() {
    const std::string marker = "nvkqdxag: listening on ";
    if (!readErrorsUntilLineWith(marker)) return 0;
    const std::size_t at = errors_.find(marker);
    const std::size_t entry = errors_.find("/QDX?LC", at);
    if (entry == std::string::npos) return 0;
    return std::atoi(errors_.c_str() + errors_.rfind(':', entry) + 1);
  }

  // Reads standard error until a whole line holding `marker` is there (true), or 30 seconds
  // pass or it ends (false).
  bool readErrorsUntilLineWith(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::size_t at = errors_.find(marker);
      if (at != std::string::npos && errors_.find('\n', at) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline || !readSome(200)) return false;
    }
  }

 private:
  // False at the pipe's end.
  bool readSome(int timeoutMs) {
    if (errorPipe_ < 0) return false;
    pollfd fd{errorPipe_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return true;
    char buffer[512];
    const ssize_t got = ::read(errorPipe_, buffer, sizeof buffer);
    if (got <= 0) return false;
    errors_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int errorPipe_ = -1;
  int exitStatus_ = -1;
  std::string errors_;
};

// One HTTP/1.0 request with an optional cookie and form body; the whole response.
inline std::string HttpSend(int port, const std::string& method, const std::string& target,
                            const std::string& cookie = "", const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    if (!body.empty()) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        response.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  return response;
}

// One HTTP/1.0 GET; the whole response, empty when nothing answers.
inline std::string HttpGet(int port, const std::string& target) {
  return HttpSend(port, "GET", target);
}

// The registry's "URL" value of the agent key; "(none)" when it was never written.
inline std::string PublishedUrl() {
  std::string url = "(none)";
  (void)platform::RegistryQueryValue(host::kAgentKey, "URL", &url);
  return url;
}

}  // namespace agent_program
