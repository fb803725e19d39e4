// The agent program's start-up as an administrator meets it: every start that cannot serve ends
// with one line on standard error naming the cause and the value, exit status 1, and under a
// service manager no READY=1 but the reason as status; a start that serves says where it
// listens (as bound) and which directories it uses, "/" leads to the entry page, and the stop
// says so.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_program.h"
#include "tests/support/notification_socket.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::Environment;
using agent_program::HttpGet;
using agent_program::Process;
using testing_support::AgentSandbox;
using testing_support::NotificationSocket;
using testing_support::ScratchDirectory;

// A listening socket on 127.0.0.1 and a port the kernel chose, held while the object lives.
class BusyPort {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads that choice back
  // into `address`. If any step fails, port_ stays 0, which the test checks before relying on it.
  // Because the socket is listening, a later bind by the agent to the same address and port meets
  // it in use.
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  // fd_ is -1 when socket() failed, so nothing is closed then.
  ~BusyPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0 means the socket could not be made, bound or set listening.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Replaces every "{name}" of `text` by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Names are replaced one at a time in the vector's order, so a placeholder inside a value can
  // still be replaced by a later name.
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + name + "}";
    // The search resumes after the inserted value, so a value that contains its own placeholder is
    // not expanded again. For example, with "{root}" set to "/tmp/r", "{root}/x" becomes
    // "/tmp/r/x" and the search goes on at index 6.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

class StartUpTest : public ::testing::Test {
 protected:
  // These variables are removed from the test process's own environment, whatever the runner set.
  // The "file" and "empty" entries are made once and shared by every case.
  StartUpTest() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NVKQDX_LISTEN");
    program_ = agent_program::CopyStagedAgent(sandbox_);
    // A regular file, so any path below it fails with "Not a directory".
    testing_support::WriteFile(scratch_.file("file"), "not a directory\n");
    // A directory without the diagnostics program, which the App Paths case points at.
    fs::create_directory(scratch_.file("empty"));
  }

  // The system directory as the agent names it: without the trailing '/'.
  std::string Root() const {
    // The sandbox's path ends in '/'. For example, "/tmp/s/root/" becomes "/tmp/s/root".
    const std::string root = sandbox_.systemRoot();
    return root.substr(0, root.size() - 1);
  }

  AgentSandbox sandbox_;
  ScratchDirectory scratch_;
  std::string program_;
};

// What a case changes before the agent starts, beyond its environment.
enum class Preparation {
  none,
  // The program is renamed to "<name>.away" before the start and back after it.
  noDiagnosticsProgram,
  // registry.ini in the case's own system root gets an App Paths entry whose Path is the "empty"
  // directory.
  appPathsWithoutProgram,
  // The agent directory is made mode 0555 before the start and 0700 after it.
  readOnlyAgentDirectory
};

// Each case starts the agent twice, once by hand and once with NOTIFY_SOCKET pointing at a socket
// this test reads. Every start must exit with status 1 and print exactly one line on standard
// error that begins with the case's filled-in text.
TEST_F(StartUpTest, EveryFailedStartSaysWhyInOneLineAndFails) {
  // The port is held for the whole test, so the "port in use" case finds it taken in both of its
  // starts.
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  const struct {
    const char* name;
    Preparation preparation;
    Environment environment;  // values may hold the placeholders below
    // A line that ends in "\n" fixes the whole output. The others only fix how it begins, since
    // the rest can vary.
    const char* line;         // how the one line on standard error begins
  } cases[] = {
      {"port in use",
       Preparation::none,
       {{"NVKQDX_LISTEN", "127.0.0.1:{busy}"}},
       "nvkqdxag: cannot listen on 127.0.0.1:{busy}: Address already in use\n"},
      {"listen setting without a port",
       Preparation::none,
       {{"NVKQDX_LISTEN", "abc"}},
       "nvkqdxag: NVKQDX_LISTEN=\"abc\" is not host:port"},
      {"port out of range",
       Preparation::none,
       {{"NVKQDX_LISTEN", "127.0.0.1:99999"}},
       "nvkqdxag: NVKQDX_LISTEN=\"127.0.0.1:99999\" is not host:port"},
      {"port alone",
       Preparation::none,
       {{"NVKQDX_LISTEN", "18433"}},
       "nvkqdxag: NVKQDX_LISTEN=\"18433\" is not host:port"},
      {"port not a number",
       Preparation::none,
       {{"NVKQDX_LISTEN", "127.0.0.1:80x"}},
       "nvkqdxag: NVKQDX_LISTEN=\"127.0.0.1:80x\" is not host:port"},
      {"no diagnostics program beside the agent",
       Preparation::noDiagnosticsProgram,
       {},
       "nvkqdxag: no NVKDIAG.EXE in the agent directory {agent} (from the directory of the "
       "agent's program; {root}/registry.ini has no App Paths entry)\n"},
      {"App Paths directory without the diagnostics program",
       Preparation::appPathsWithoutProgram,
       {},
       "nvkqdxag: no NVKDIAG.EXE in the agent directory {empty}/ (from the App Paths entry in "
       "{root}/registry.ini)\n"},
      {"system directory that cannot be made",
       Preparation::none,
       {{"NVKQDX_SYSTEM_ROOT", "{file}/root"}},
       "nvkqdxag: cannot use the system directory {file}/root: Not a directory\n"},
      {"agent directory that cannot be written",
       Preparation::readOnlyAgentDirectory,
       {},
       "nvkqdxag: cannot write in the agent directory {agent}: Permission denied\n"},
      {"beyond loopback without a setup password",
       Preparation::none,
       {{"NVKQDX_LISTEN", "0.0.0.0:0"}},
       "nvkqdxag: refusing to listen on 0.0.0.0:0 without a setup password"},
      {"certificate without its key",
       Preparation::none,
       {{"NVKQDX_TLS_CERT", "{file}"}},
       "nvkqdxag: NVKQDX_TLS_CERT and NVKQDX_TLS_KEY go together"},
  };
  const std::string diagnosticsProgram = sandbox_.agentFile("NVKDIAG.EXE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under root the chmod to 0555 would not stop the write, so the case could not fail as
    // expected.
    if (c.preparation == Preparation::readOnlyAgentDirectory && ::geteuid() == 0) {
      continue;  // root writes in any directory of a writable file system
    }
    // Each case and each of its two starts with a registry of its own.
    for (const bool underServiceManager : {false, true}) {
      SCOPED_TRACE(underServiceManager ? "under a service manager" : "started by hand");
      // A fresh system root for every start keeps the registry.ini of one start and anything the
      // agent leaves there away from the next start.
      ScratchDirectory root;
      const std::string rootPath = root.path().substr(0, root.path().size() - 1);
      const std::vector<std::pair<std::string, std::string>> values = {
          {"busy", std::to_string(busy.port())},
          {"agent", sandbox_.agentDirectory()},
          {"root", rootPath},
          {"file", scratch_.file("file")},
          {"empty", scratch_.file("empty")},
      };
      Environment environment{{"NVKQDX_SYSTEM_ROOT", rootPath}, {"NVKQDX_LISTEN", "127.0.0.1:0"}};
      for (const auto& [name, value] : c.environment) {
        std::erase_if(environment, [&name](const auto& entry) { return entry.first == name; });
        environment.push_back({name, Fill(value, values)});
      }
      ScratchDirectory manager;
      // The socket is bound for both starts, but only the service-manager start gives its path to
      // the agent.
      NotificationSocket notifications(manager.file("notify"));
      ASSERT_TRUE(notifications.bound());
      if (underServiceManager) environment.push_back({"NOTIFY_SOCKET", manager.file("notify")});
      switch (c.preparation) {
        case Preparation::none:
          break;
        case Preparation::noDiagnosticsProgram:
          fs::rename(diagnosticsProgram, diagnosticsProgram + ".away");
          break;
        case Preparation::appPathsWithoutProgram:
          testing_support::WriteFile(root.file("registry.ini"),
                                     "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
                                     "CurrentVersion\\App Paths\\NVKQDXAG.EXE]\r\nPath=" +
                                         scratch_.file("empty") + "\r\n");
          break;
        case Preparation::readOnlyAgentDirectory:
          ::chmod(sandbox_.agentDirectory().c_str(), 0555);
          break;
      }

      Process agent(program_, {}, environment);
      const std::string errors = agent.readAllErrors();
      EXPECT_EQ(agent.waitForExit(), 1);
      // Calling rfind with position 0 tests only whether `errors` begins with the expected text.
      EXPECT_EQ(errors.rfind(Fill(c.line, values), 0), 0u) << errors;
      // The first newline must be the last character, so a second line or a missing newline fails.
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
      if (underServiceManager) {
        // `reason` keeps the trailing newline. Each message is stored with a newline appended, so
        // "STATUS=" plus `reason` matches only a status message whose text ends exactly where the
        // reason ends.
        const std::string reason = errors.substr(std::string("nvkqdxag: ").size());
        std::string messages;
        // The first call is given 1000 and each later one 100. An empty message ends the
        // collection.
        for (std::string message = notifications.next(1000); !message.empty();
             message = notifications.next(100)) {
          messages += message + "\n";
        }
        // READY=1 would tell the manager the service is up, which a failed start must not do.
        EXPECT_EQ(messages.find("READY=1"), std::string::npos) << messages;
        EXPECT_NE(messages.find("STATUS=" + reason), std::string::npos) << messages;
      }

      // The rename and the mode are undone after every start, so the next start and the later
      // cases find the program in place and the directory writable.
      switch (c.preparation) {
        case Preparation::noDiagnosticsProgram:
          fs::rename(diagnosticsProgram + ".away", diagnosticsProgram);
          break;
        case Preparation::readOnlyAgentDirectory:
          ::chmod(sandbox_.agentDirectory().c_str(), 0700);
          break;
        default:
          break;
      }
    }
  }
}

// Stopping an agent that is not there, or that cannot be reached, is a failure that says so.
TEST_F(StartUpTest, StopWithoutAnAgentToStopSaysSoAndFails) {
  const struct {
    const char* name;
    Environment environment;
    const char* line;
  } cases[] = {
      {"nothing running", {}, "nvkqdxag: no agent is running with the system directory {root} "},
      {"system directory that cannot be made",
       {{"NVKQDX_SYSTEM_ROOT", "{file}/root"}},
       "nvkqdxag: cannot reach a running agent of the system directory {file}/root: Not a "
       "directory"},
  };
  // The first case sets no NVKQDX_SYSTEM_ROOT and expects the line to name the sandbox's system
  // root, without the trailing '/'. Its expected text ends in a space because only this prefix is
  // fixed.
  const std::vector<std::pair<std::string, std::string>> values = {{"root", Root()},
                                                                   {"file", scratch_.file("file")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment;
    for (const auto& [name, value] : c.environment)
      environment.push_back({name, Fill(value, values)});
    // "-s" asks the program to stop a running agent rather than start one.
    Process stopper(program_, {"-s"}, environment);
    const std::string errors = stopper.readAllErrors();
    EXPECT_EQ(stopper.waitForExit(), 1);
    EXPECT_EQ(errors.rfind(Fill(c.line, values), 0), 0u) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
  }
}

TEST_F(StartUpTest, StartSaysWhereItListensRootLeadsToTheEntryAndStopSaysSo) {
  Process agent(program_, {}, {{"NVKQDX_LISTEN", "127.0.0.1:0"}});
  // With port 0 the kernel picks the port, and the start-up line must name the port actually
  // bound.
  const int port = agent.listeningPort();
  ASSERT_NE(port, 0) << agent.errors();
  const std::string started = "nvkqdxag: listening on http://127.0.0.1:" + std::to_string(port) +
                              "/QDX?LC (agent directory " + sandbox_.agentDirectory() +
                              ", system directory " + Root() + ")\n";
  // Before any request, the start-up line is the whole of standard error.
  EXPECT_EQ(agent.errors(), started);

  // "/" must be answered with a 302 redirect to the entry page, while an unknown path gets 404.
  const std::string root = HttpGet(port, "/");
  EXPECT_EQ(root.rfind("HTTP/1.", 0), 0u) << root;
  EXPECT_NE(root.find(" 302 "), std::string::npos) << root;
  EXPECT_NE(root.find("\r\nLocation: /QDX?LC\r\n"), std::string::npos) << root;
  EXPECT_NE(HttpGet(port, "/nothing-here").find(" 404 "), std::string::npos);

  // SIGTERM must end the agent with status 0 after one more line, "nvkqdxag: stopped".
  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(agent.readAllErrors(), started + "nvkqdxag: stopped\n");
  EXPECT_EQ(agent.waitForExit(), 0);
}

// Listening on every address, the start-up line names the address bound, not a loopback one
// that a browser elsewhere could not use.
TEST_F(StartUpTest, EveryAddressIsNamedAsBound) {
  Process agent(program_, {}, {{"NVKQDX_LISTEN", ":0"}, {"NVKQDX_ALLOW_NO_PASSWORD", "1"}});
  const int port = agent.listeningPort();
  ASSERT_NE(port, 0) << agent.errors();
  const std::string errors = agent.errors();
  // The trailing space keeps the match from accepting a longer port number that merely starts with
  // this one.
  const std::string tail = ":" + std::to_string(port) + "/QDX?LC ";
  // Either the IPv4 or the IPv6 wildcard may be the address bound, so the test accepts either one.
  EXPECT_TRUE(errors.find("listening on https://0.0.0.0" + tail) != std::string::npos ||
              errors.find("listening on https://[::]" + tail) != std::string::npos)
      << errors;
  ASSERT_TRUE(agent.signal(SIGTERM));
  EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
