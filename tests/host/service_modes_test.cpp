// The agent program's run modes, started for real: the switches with and without a running
// instance, a crashed instance, the stop signals, and the service's reports to a stand-in
// service manager (a datagram socket named in NOTIFY_SOCKET).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_program.h"
#include "tests/support/notification_socket.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::HttpGet;
using agent_program::Process;
using agent_program::PublishedUrl;
using testing_support::AgentSandbox;

constexpr const char* kUsageMarker = "usage: nvkqdxag";

// True when nothing accepts connections on the port any more.
bool PortClosed(int port) {
  return HttpGet(port, "/QDX/OK.GIF").empty();
}

class ServiceModesTest : public ::testing::Test {
 protected:
  ServiceModesTest() {
    ::setenv("NVKQDX_LISTEN", "127.0.0.1:0", 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    program_ = agent_program::CopyStagedAgent(sandbox_);
  }
  ~ServiceModesTest() override { ::unsetenv("NVKQDX_LISTEN"); }

  // Starts the agent by hand, without a switch, and waits until it listens.
  Process StartRunning(int* port) {
    Process agent(program_, {});
    *port = agent.listeningPort();
    EXPECT_NE(*port, 0) << "standard error so far: " << agent.errors();
    return agent;
  }

  AgentSandbox sandbox_;
  std::string program_;
};

// ---- Switches --------------------------------------------------------------------------------

TEST_F(ServiceModesTest, SwitchesBesideARunningInstanceLeaveItRunning) {
  int port = 0;
  Process running = StartRunning(&port);
  ASSERT_NE(port, 0);

  const struct {
    std::vector<std::string> args;
    int exitStatus;
    bool usage;
  } cases[] = {
      {{}, 0, false},          // a second copy ends at once
      {{"-d"}, 0, false},      // start-and-stop does nothing beside a running copy
      {{"/D"}, 0, false},      //
      {{"--help"}, 0, false},  // answered on standard output, before the switch rule
      {{"-x"}, 2, true},       // a switch the agent does not know
      {{"/?"}, 2, true},       //
      {{"run"}, 2, true},      // no switch at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    Process copy(program_, c.args);
    const std::string errors = copy.readAllErrors();
    EXPECT_EQ(copy.waitForExit(), c.exitStatus);
    EXPECT_EQ(errors.find(kUsageMarker) != std::string::npos, c.usage) << errors;
    if (c.usage) {
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    }
    EXPECT_EQ(PublishedUrl(), "/QDX?LC");
    EXPECT_TRUE(running.running());
  }
  EXPECT_NE(HttpGet(port, "/QDX/OK.GIF").find(" 200 "), std::string::npos);

  // "-s" stops it, and the stopper returns only after asking.
  Process stopper(program_, {"-s"});
  EXPECT_EQ(stopper.waitForExit(), 0);
  EXPECT_EQ(running.waitForExit(), 0);
  EXPECT_EQ(PublishedUrl(), "");
  EXPECT_TRUE(PortClosed(port));
}

TEST_F(ServiceModesTest, SwitchesWithNothingRunning) {
  const struct {
    std::vector<std::string> args;
    int exitStatus;
    const char* says;  // on standard error
    bool listens;      // started the server (and stopped it again)
    const char* url;   // the registry's "URL" afterwards
  } cases[] = {
      // Nothing to stop: a failure that says so, without touching anything.
      {{"-s"}, 1, "nvkqdxag: no agent is running with the system directory ", false, "(none)"},
      {{"/c"}, 1, "nvkqdxag: no agent is running with the system directory ", false, "(none)"},
      {{"--help"}, 0, "", false, "(none)"},
      {{"-d"}, 0, "nvkqdxag: stopped\n", true, ""},  // start and stop: published, then withdrawn
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    AgentSandbox fresh;  // a registry of its own per case
    Process copy(program_, c.args);
    const std::string errors = copy.readAllErrors();
    EXPECT_EQ(copy.waitForExit(), c.exitStatus);
    EXPECT_EQ(errors.find(kUsageMarker), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    EXPECT_EQ(errors.find("listening on") != std::string::npos, c.listens) << errors;
    EXPECT_EQ(PublishedUrl(), c.url);
  }
}

TEST_F(ServiceModesTest, StopSwitchUnderAServiceManagerWithoutTheUnitReachesTheInstance) {
  int port = 0;
  Process running = StartRunning(&port);
  ASSERT_NE(port, 0);
  // Started by a service manager that does not run the agent's unit (or no system bus at all):
  // the stop falls back to the running instance's socket.
  Process stopper(program_, {"/s"}, {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(stopper.waitForExit(), 0);
  EXPECT_EQ(running.waitForExit(), 0);
  EXPECT_EQ(PublishedUrl(), "");
}

// ---- Stop signals and crashes ----------------------------------------------------------------

TEST_F(ServiceModesTest, StopSignalsEndTheAgentCleanly) {
  for (int number : {SIGTERM, SIGINT, SIGPWR}) {
    SCOPED_TRACE(number);
    int port = 0;
    Process running = StartRunning(&port);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(running.signal(number));
    EXPECT_EQ(running.waitForExit(), 0);
    EXPECT_EQ(PublishedUrl(), "");
    EXPECT_TRUE(PortClosed(port));
  }
}

TEST_F(ServiceModesTest, HangUpIsALogOffAndIgnored) {
  int port = 0;
  Process running = StartRunning(&port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(running.signal(SIGHUP));
  // Still answering after the hang-up has certainly been delivered.
  EXPECT_NE(HttpGet(port, "/QDX/OK.GIF").find(" 200 "), std::string::npos);
  EXPECT_TRUE(running.running());
  ASSERT_TRUE(running.signal(SIGTERM));
  EXPECT_EQ(running.waitForExit(), 0);
}

TEST_F(ServiceModesTest, CrashedInstanceDoesNotBlockTheNextStart) {
  int port = 0;
  Process crashed = StartRunning(&port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(crashed.signal(SIGKILL));
  EXPECT_EQ(crashed.waitForExit(), 128 + SIGKILL);
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");  // nothing could withdraw it

  Process next = StartRunning(&port);
  ASSERT_NE(port, 0);
  EXPECT_NE(HttpGet(port, "/QDX/OK.GIF").find(" 200 "), std::string::npos);
  ASSERT_TRUE(next.signal(SIGTERM));
  EXPECT_EQ(next.waitForExit(), 0);
  EXPECT_EQ(PublishedUrl(), "");
}

// ---- Service mode ----------------------------------------------------------------------------

using testing_support::NotificationSocket;

bool Has(const std::string& message, const std::string& field) {
  return testing_support::HasField(message, field);
}

TEST_F(ServiceModesTest, ServiceReportsItsStatesInOrderWithStoppedLast) {
  testing_support::ScratchDirectory manager;
  NotificationSocket notifications(manager.file("notify"));
  ASSERT_TRUE(notifications.bound());
  Process service(program_, {}, {{"NOTIFY_SOCKET", manager.file("notify")}});

  const std::string starting = notifications.next();
  EXPECT_TRUE(Has(starting, "STATUS=Starting")) << starting;
  EXPECT_FALSE(Has(starting, "READY=1")) << starting;

  // Ready only once the server listens.
  const std::string ready = notifications.next();
  EXPECT_TRUE(Has(ready, "READY=1")) << ready;
  EXPECT_TRUE(Has(ready, "STATUS=Running")) << ready;
  const int port = service.listeningPort();
  ASSERT_NE(port, 0) << service.errors();
  EXPECT_NE(HttpGet(port, "/QDX/OK.GIF").find(" 200 "), std::string::npos);
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");

  ASSERT_TRUE(service.signal(SIGTERM));
  const std::string stopping = notifications.next();
  EXPECT_TRUE(Has(stopping, "STOPPING=1")) << stopping;
  EXPECT_TRUE(Has(stopping, "STATUS=Stopping")) << stopping;

  // Stopped comes last: by then the URL is withdrawn and the server closed.
  const std::string stopped = notifications.next();
  EXPECT_TRUE(Has(stopped, "STATUS=Stopped")) << stopped;
  EXPECT_FALSE(Has(stopped, "ERRNO=")) << stopped;
  EXPECT_EQ(PublishedUrl(), "");
  EXPECT_TRUE(PortClosed(port));

  EXPECT_EQ(service.waitForExit(), 0);
  EXPECT_EQ(notifications.next(100), "");
}

// A stop that arrives while the start is pending stands: the service goes on to stop and never
// reports running. The start is held at its first registry write by a lock the test holds on
// the registry file, so the stop surely comes before the start has finished.
TEST_F(ServiceModesTest, StopDuringStartPendingIsNeverFollowedByRunning) {
  testing_support::ScratchDirectory manager;
  NotificationSocket notifications(manager.file("notify"));
  ASSERT_TRUE(notifications.bound());
  const std::string registry = sandbox_.systemRoot() + "/registry.ini";
  int held = ::open(registry.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Process service(program_, {}, {{"NOTIFY_SOCKET", manager.file("notify")}});

  const std::string starting = notifications.next();
  EXPECT_TRUE(Has(starting, "STATUS=Starting")) << starting;
  ASSERT_TRUE(service.signal(SIGTERM));
  const std::string stopping = notifications.next();
  EXPECT_TRUE(Has(stopping, "STOPPING=1")) << stopping;
  EXPECT_FALSE(Has(stopping, "READY=1")) << stopping;

  ::close(held);  // lets the start go on
  const std::string stopped = notifications.next();
  EXPECT_FALSE(Has(stopped, "READY=1")) << stopped;
  EXPECT_TRUE(Has(stopped, "STATUS=Stopped")) << stopped;
  EXPECT_EQ(service.waitForExit(), 0);
  EXPECT_EQ(notifications.next(100), "");
  EXPECT_EQ(PublishedUrl(), "");
}

// A service that cannot serve never reports ready: it says why in its status and ends with a
// failure, so that the service manager shows the failure and its restart rule applies.
TEST_F(ServiceModesTest, ServiceWithAFailedStartNeverReportsReady) {
  fs::remove(sandbox_.agentFile("NVKDIAG.EXE"));
  testing_support::ScratchDirectory manager;
  NotificationSocket notifications(manager.file("notify"));
  ASSERT_TRUE(notifications.bound());
  Process service(program_, {},
                  {{"INVOCATION_ID", "feed"}, {"NOTIFY_SOCKET", manager.file("notify")}});

  EXPECT_TRUE(Has(notifications.next(), "STATUS=Starting"));
  const std::string ended = notifications.next();
  EXPECT_FALSE(Has(ended, "READY=1")) << ended;
  EXPECT_TRUE(
      Has(ended, "STATUS=no NVKDIAG.EXE in the agent directory " + sandbox_.agentDirectory()))
      << ended;
  EXPECT_EQ(service.waitForExit(), 1);
  EXPECT_EQ(notifications.next(100), "");
  EXPECT_EQ(PublishedUrl(), "");  // the failed start had published it; the end path withdrew it
}

TEST_F(ServiceModesTest, RefusedStatusReportEndsTheServiceWithTheSystemText) {
  testing_support::ScratchDirectory manager;
  // Nobody listens at this name: the very first report fails.
  Process service(program_, {}, {{"NOTIFY_SOCKET", manager.file("absent")}});
  const std::string errors = service.readAllErrors();
  EXPECT_EQ(service.waitForExit(), 1);
  EXPECT_NE(errors.find("No such file or directory"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("listening on"), std::string::npos) << errors;
  EXPECT_EQ(PublishedUrl(), "");  // the end path withdrew a URL that was never published
}

}  // namespace
