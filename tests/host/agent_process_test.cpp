// The real agent program, started from a copy of the staged agent directory: it publishes its
// URL, answers pages and images over HTTP, ignores a second copy, and stops on SIGTERM or "-c".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/agent.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentSandbox;

std::string AgentProgram() {
  const char* path = std::getenv("NVKQ_AGENT_PATH");
  return path != nullptr && *path != '\0' ? path : NVKQ_AGENT_PATH;
}

// A started agent with its standard error on a pipe.
struct AgentProcess {
  pid_t pid = -1;
  int errorPipe = -1;
};

AgentProcess StartAgentProgram(const std::string& program, const std::vector<std::string>& args) {
  // Made before the fork: the child only calls what is safe between fork and exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeEnds[1], 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  return {pid, pipeEnds[0]};
}

// Reads standard error until the "listening" line; the port, or 0 after 30 seconds or at the end.
int ReadListeningPort(int errorPipe, std::string* seen) {
  const std::string marker = "nvkqdxag: listening on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{errorPipe, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(errorPipe, buffer, sizeof buffer);
    if (got <= 0) return 0;
    seen->append(buffer, static_cast<std::size_t>(got));
    const std::size_t at = seen->find(marker);
    if (at != std::string::npos && seen->find("/QDX?LC\n", at) != std::string::npos) {
      return std::atoi(seen->c_str() + at + marker.size());
    }
  }
  return 0;
}

// Waits up to 30 seconds for the process to end; its exit status, or -1 (then it is killed).
int WaitForExit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// One HTTP/1.0 GET; the whole response, empty on failure.
std::string HttpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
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

std::string PublishedUrl() {
  std::string url = "(none)";
  (void)platform::RegistryQueryValue(host::kAgentKey, "URL", &url);
  return url;
}

class AgentProgramTest : public ::testing::Test {
 protected:
  AgentProgramTest() {
    ::setenv("NVKQDX_LISTEN", "127.0.0.1:0", 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    fs::copy(fs::path(AgentProgram()).parent_path(), sandbox_.agentDirectory(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    program_ = sandbox_.agentFile(fs::path(AgentProgram()).filename().string());
    // The agent starts only beside a diagnostics program; the stand-in serves when the real one
    // has not been built.
    if (!fs::exists(sandbox_.agentFile("NVKDIAG.EXE"))) {
      fs::copy_file(NVKQ_STANDIN_PATH, sandbox_.agentFile("NVKDIAG.EXE"));
    }
  }
  ~AgentProgramTest() override {
    if (agent_.pid > 0 && ::kill(agent_.pid, 0) == 0) {
      ::kill(agent_.pid, SIGKILL);
      ::waitpid(agent_.pid, nullptr, 0);
    }
    if (agent_.errorPipe >= 0) ::close(agent_.errorPipe);
    ::unsetenv("NVKQDX_LISTEN");
  }

  // Starts the agent without switches and waits until it listens; the port.
  int StartListening() {
    agent_ = StartAgentProgram(program_, {});
    std::string seen;
    const int port = ReadListeningPort(agent_.errorPipe, &seen);
    EXPECT_NE(port, 0) << "standard error so far: " << seen;
    return port;
  }

  AgentSandbox sandbox_;
  std::string program_;
  AgentProcess agent_;
};

TEST_F(AgentProgramTest, ServesPagesAndImagesAndWithdrawsItsUrlOnSigterm) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  const int port = StartListening();
  ASSERT_NE(port, 0);
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");

  const std::string page = HttpGet(port, "/QDX?LC");
  EXPECT_EQ(page.rfind("HTTP/1.", 0), 0u) << page;
  EXPECT_NE(page.find(" 200 "), std::string::npos) << page.substr(0, 200);

  const std::string image = HttpGet(port, "/QDX/nvkdiag.gif");
  EXPECT_NE(image.find(" 200 "), std::string::npos) << image.substr(0, 200);
  EXPECT_NE(image.find("\r\n\r\nGIF8"), std::string::npos);

  // A second copy without a switch ends at once and leaves everything as it was.
  AgentProcess second = StartAgentProgram(program_, {});
  ::close(second.errorPipe);
  EXPECT_EQ(WaitForExit(second.pid), 0);
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");
  EXPECT_NE(HttpGet(port, "/QDX/OK.GIF").find(" 200 "), std::string::npos);

  ASSERT_EQ(::kill(agent_.pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(agent_.pid), 0);
  agent_.pid = -1;
  EXPECT_EQ(PublishedUrl(), "");
}

TEST_F(AgentProgramTest, StopSwitchEndsTheRunningAgent) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  ASSERT_NE(StartListening(), 0);
  AgentProcess stopper = StartAgentProgram(program_, {"-c"});
  ::close(stopper.errorPipe);
  EXPECT_EQ(WaitForExit(stopper.pid), 0);
  EXPECT_EQ(WaitForExit(agent_.pid), 0);
  agent_.pid = -1;
  EXPECT_EQ(PublishedUrl(), "");
}

// ---- The setup password, end to end ------------------------------------------------------------

// One HTTP/1.0 request with an optional cookie and form body; the whole response.
std::string HttpSend(int port, const std::string& method, const std::string& target,
                     const std::string& cookie = "", const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// "name=value" of the response's session cookie, or empty.
std::string SessionCookie(const std::string& response) {
  const std::string header = "Set-Cookie: QDXSESSION=";
  const std::size_t at = response.find(header);
  if (at == std::string::npos) return "";
  const std::size_t end = response.find(';', at);
  return response.substr(at + 12, end - at - 12);
}

bool Prompts(const std::string& page) {
  return page.find("<form name=\"PasswordForm\"") != std::string::npos;
}

class AgentPasswordTest : public AgentProgramTest {
 protected:
  void SetPassword(const std::string& password) {
    const std::string command = "printf '" + password + "\\n" + password + "\\n' | '" +
                                sandbox_.agentFile("nvkqdx-password") + "' set --dir '" +
                                sandbox_.agentDirectory() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

// "K3Y9" and "K3Y8" as the page's control scrambles them (key 3, 6, 1, 5, 2) and the browser
// form-encodes them.
constexpr const char* kRightField = "Password=N9Z%3E";
constexpr const char* kWrongField = "Password=N9Z%3D";

TEST_F(AgentPasswordTest, PasswordSetPromptsRefusesAndAdmitsOneBrowser) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  SetPassword("K3Y9");
  const int port = StartListening();
  ASSERT_NE(port, 0);

  // The entry URL redirects to the prompt, which shows the form with the control.
  const std::string entry = HttpSend(port, "GET", "/QDX?LC");
  EXPECT_NE(entry.find("mydest += '&OPTION=PASSWORD';"), std::string::npos) << entry;
  const std::string prompt = HttpSend(port, "GET", "/QDX?LC&LANG=en-US&URL=x&OPTION=PASSWORD");
  EXPECT_TRUE(Prompts(prompt)) << prompt;
  EXPECT_NE(prompt.find("id=\"password-control\""), std::string::npos);

  // A wrong password: the alert and the prompt again, no session.
  const std::string refused = HttpSend(port, "POST", "/QDX?LC&LANG=EN", "", kWrongField);
  EXPECT_NE(refused.find("alert('Passwords do not match!"), std::string::npos) << refused;
  EXPECT_TRUE(Prompts(refused));
  EXPECT_EQ(SessionCookie(refused), "");

  // The right one: the diagnostics page and a session cookie for this browser only.
  const std::string admitted = HttpSend(port, "POST", "/QDX?LC&LANG=EN", "", kRightField);
  EXPECT_FALSE(Prompts(admitted)) << admitted;
  EXPECT_EQ(admitted.find("Passwords do not match!"), std::string::npos);
  EXPECT_NE(admitted.find("HttpOnly"), std::string::npos);
  EXPECT_NE(admitted.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = SessionCookie(admitted);
  ASSERT_EQ(cookie.size(), std::string("QDXSESSION=").size() + 32) << cookie;
  EXPECT_FALSE(Prompts(HttpSend(port, "GET", "/QDX?LC&LANG=EN&OPTION=PASSWORD", cookie)));

  // A second browser is still asked.
  EXPECT_TRUE(Prompts(HttpSend(port, "GET", "/QDX?LC&LANG=EN&OPTION=PASSWORD")));
  // The scrambled password is not kept in the settings file.
  const std::string settings = testing_support::ReadFile(sandbox_.agentFile("NVKQDXAG.INI"));
  EXPECT_EQ(settings.find("N9Z"), std::string::npos) << settings;

  ASSERT_EQ(::kill(agent_.pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(agent_.pid), 0);
  agent_.pid = -1;
}

TEST_F(AgentPasswordTest, NoPasswordSetAsksNothing) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  const int port = StartListening();
  ASSERT_NE(port, 0);
  const std::string entry = HttpSend(port, "GET", "/QDX?LC");
  EXPECT_NE(entry.find("mydest += '&OPTION=INSPECT';"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("OPTION=PASSWORD"), std::string::npos);
  EXPECT_FALSE(Prompts(HttpSend(port, "GET", "/QDX?LC&LANG=EN&OPTION=PASSWORD")));
  ASSERT_EQ(::kill(agent_.pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(agent_.pid), 0);
  agent_.pid = -1;
}

}  // namespace
