// Named events and top-level windows across threads and processes.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

using platform::NamedEvent;
using platform::TopLevelWindow;
using testing_support::AgentSandbox;
using testing_support::ScratchDirectory;

// One event name shared by every test here; each test first makes its own AgentSandbox, and
// NamesAreScopedByTheSystemDirectory shows that a new system root gives the name a fresh scope.
constexpr const char* kEventName = "NvkQdxWebAgent";

// A forked child that runs `body`, tells the parent when it is ready, and ends with its status.
class Child {
 public:
  // `body` runs only in the child: it gets the write end of the ready pipe and returns the exit
  // code. `_exit` then ends the child without running the parent's destructors or atexit handlers
  // a second time.
  template <typename Body>
  explicit Child(Body body) {
    int fds[2];
    // If the pipe cannot be made, pid_ stays -1, so waitReady reports false and the destructor
    // does nothing.
    if (::pipe(fds) != 0) return;
    // fork gives 0 in the child, the child's pid in the parent and -1 on failure; a failed fork
    // leaves pid_ at -1 and waitReady false.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    // The parent closed its write end just above, so once the child exits the last write end is
    // gone. A read on ready_ then gets end of file instead of blocking forever.
    ready_ = fds[0];
  }
  // A child that no test reaped is killed and waited for here, so a failed assertion leaves
  // neither a running process nor a zombie behind.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      // Blocks in waitpid until the killed child is collected; the status is not needed.
      exitStatus();
    }
    if (ready_ >= 0) ::close(ready_);
  }

  // True once the child wrote its ready byte; false when it ended first.
  bool waitReady() {
    char byte;
    // The read returns 1 when the child wrote its byte, and 0 (end of file) when the child exited
    // first. When no child was started it is not attempted.
    return pid_ > 0 && ::read(ready_, &byte, 1) == 1;
  }
  // This only sends the signal; the caller reaps with exitStatus, as the tests do, or leaves it to
  // the destructor.
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit status, or -1 when it did not exit normally.
  int exitStatus() {
    int status = 0;
    // Set before waiting, so the destructor never signals a pid that has already been collected.
    reaped_ = true;
    // A child ended by a signal, SIGKILL included, is not WIFEXITED and gives -1. A second call on
    // a reaped pid also fails and gives -1.
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Only the byte's arrival matters. The `(void)!` discards write's result.
  static void tellReady(int fd) { (void)!::write(fd, "r", 1); }

 private:
  // -1 until fork succeeds; the parent never holds 0 here.
  pid_t pid_ = -1;
  // Read end of the ready pipe, or -1 when no pipe was made.
  int ready_ = -1;
  bool reaped_ = false;
};

// The test expects the name to be free once the object that created it is released, even though
// `second`, which only found it, is still alive. That is why `third` reports created.
TEST(NamedEvent, SecondCreateFindsTheFirst) {
  AgentSandbox sandbox;
  NamedEvent::Origin origin{};
  auto first = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::created);
  auto second = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::alreadyExists);

  first.reset();
  auto third = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::created);
}

// `held` stays alive under the first root. The same name under the second sandbox's root still
// reports created, so the two roots do not share names.
TEST(NamedEvent, NamesAreScopedByTheSystemDirectory) {
  AgentSandbox first;
  NamedEvent::Origin origin{};
  auto held = NamedEvent::create(kEventName, &origin);
  ASSERT_EQ(origin, NamedEvent::Origin::created);
  AgentSandbox second;  // another system root
  auto other = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::created);
}

TEST(NamedEvent, IsAManualResetEvent) {
  AgentSandbox sandbox;
  // A null Origin pointer is accepted when the caller does not need to know who made the event.
  auto event = NamedEvent::create(kEventName, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->isSignalled());
  // wait(0) only polls, wait(20) gives up after 20 ms, and wait(-1) waits without limit; each
  // returns whether the event was signalled.
  EXPECT_FALSE(event->wait(0));
  EXPECT_FALSE(event->wait(20));

  bool woken[2] = {false, false};
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i) {
    // Both threads capture `event` by reference; they are joined before it goes out of scope.
    waiters[i] = std::thread([&event, &woken, i] { woken[i] = event->wait(-1); });
  }
  // signal() may run before either thread has begun waiting. The event stays signalled, so a late
  // wait(-1) still returns true at once and the test does not rest on timing.
  event->signal();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_TRUE(woken[0]);
  EXPECT_TRUE(woken[1]);
  EXPECT_TRUE(event->isSignalled());
  EXPECT_TRUE(event->wait(0));
}

TEST(NamedEvent, SignalFromAnotherProcessWakesTheOwner) {
  AgentSandbox sandbox;
  Child owner([](int ready) {
    NamedEvent::Origin origin{};
    auto event = NamedEvent::create(kEventName, &origin);
    // Exit code 2 means the child could not become the creator. The parent then sees a status
    // other than 0.
    if (event == nullptr || origin != NamedEvent::Origin::created) return 2;
    Child::tellReady(ready);
    // Exit code 0 only when the signal arrives within 10 s and the event is still set afterwards;
    // a timeout gives 1.
    return event->wait(10000) && event->isSignalled() ? 0 : 1;
  });
  // Waiting for the ready byte makes the child the creator. Without it the parent's create below
  // could race the child's and make the event itself.
  ASSERT_TRUE(owner.waitReady());

  NamedEvent::Origin origin{};
  auto remote = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::alreadyExists);
  // Opening the existing event does not signal it.
  EXPECT_FALSE(remote->wait(0));
  remote->signal();
  EXPECT_EQ(owner.exitStatus(), 0);
}

// The event lives in a directory private to the agent's user: another user can neither take
// its name before the agent starts (the agent would then believe another instance runs) nor
// reach it to signal.
TEST(NamedEvent, OtherUsersCanNeitherTakeNorReachIt) {
  // Switching to another user id needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  AgentSandbox sandbox;
  // As an installed system directory is: readable by all, writable by root only.
  ASSERT_EQ(::chmod(sandbox.systemRoot().c_str(), 0755), 0);
  // The closure exits 0 when the other user can neither create nor open the event. It exits 3 when
  // it can, after signalling so that the agent's wait(0) would also notice. It exits 2 when it
  // cannot drop to the other ids. The group is set first because after setuid the process can no
  // longer change it.
  const auto stranger = [](int) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    NamedEvent::Origin origin{};
    auto event = NamedEvent::create(kEventName, &origin);
    if (event != nullptr) {
      event->signal();
      return 3;
    }
    return 0;
  };
  // This runs before the agent's event exists, so it tests taking the name.
  Child first(stranger);
  ASSERT_EQ(first.exitStatus(), 0) << "a stranger took the name before the agent";
  NamedEvent::Origin origin{};
  auto event = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::created);
  // This runs while the agent holds the event, so it tests reaching it.
  Child second(stranger);
  ASSERT_EQ(second.exitStatus(), 0) << "a stranger reached the running agent's event";
  EXPECT_FALSE(event->wait(0));

  // A create by the same user opens the agent's event and signals it; the temporary handle is
  // released at the end of the statement.
  NamedEvent::create(kEventName, nullptr)->signal();
  EXPECT_TRUE(event->wait(10000));
}

TEST(NamedEvent, KilledOwnerFreesTheName) {
  AgentSandbox sandbox;
  Child owner([](int ready) {
    auto event = NamedEvent::create(kEventName, nullptr);
    if (event == nullptr) return 2;
    Child::tellReady(ready);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(owner.waitReady());
  NamedEvent::Origin origin{};
  // The returned handle is a temporary and is released at the end of the statement, while the
  // child still holds the name.
  ASSERT_NE(NamedEvent::create(kEventName, &origin), nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::alreadyExists);

  owner.kill();
  // After SIGKILL the owner ran no cleanup at all. Once it is reaped, the next create is expected
  // to report created.
  owner.exitStatus();
  auto next = NamedEvent::create(kEventName, &origin);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(origin, NamedEvent::Origin::created);
}

// Each test gets a fresh scratch directory as its window desktop, so windows that other tests or
// processes left on other desktops do not count. An empty desktop restores the default.
class WindowTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetWindowDesktop(agent.path()); }
  void TearDown() override { platform::SetWindowDesktop(""); }
  ScratchDirectory agent;
};

// A window is found by a case-sensitive substring of its class name. "Tessara" and the full name
// match, while "tessara" and an unrelated name do not. Two windows may share a class; the search
// finds one while either lives.
TEST_F(WindowTest, ShownWhileTheObjectLives) {
  EXPECT_FALSE(platform::FindWindowWithClassContaining("Tessara"));
  auto window = TopLevelWindow::create("NVK.Tessara");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(platform::FindWindowWithClassContaining("Tessara"));
  EXPECT_TRUE(platform::FindWindowWithClassContaining("NVK.Tessara"));
  EXPECT_FALSE(platform::FindWindowWithClassContaining("tessara"));
  EXPECT_FALSE(platform::FindWindowWithClassContaining("NvkQdxAg"));

  auto twin = TopLevelWindow::create("NVK.Tessara");
  ASSERT_NE(twin, nullptr);
  window.reset();
  EXPECT_TRUE(platform::FindWindowWithClassContaining("Tessara"));
  twin.reset();
  EXPECT_FALSE(platform::FindWindowWithClassContaining("Tessara"));
}

TEST_F(WindowTest, OtherDesktopsAreNotSeen) {
  auto window = TopLevelWindow::create("NVK.Tessara");
  ASSERT_NE(window, nullptr);
  ScratchDirectory other;
  // Switching the desktop after the window was created hides it from the search.
  platform::SetWindowDesktop(other.path());
  EXPECT_FALSE(platform::FindWindowWithClassContaining("Tessara"));
  // The same directory named differently is the same desktop.
  platform::SetWindowDesktop(agent.path() + "sub/..");
  EXPECT_TRUE(platform::FindWindowWithClassContaining("Tessara"));
}

// Without a desktop of its own the search sees the windows of every desktop: a diagnostics
// program started from another directory (a second installation, the installed link's target)
// still refuses a launch.
TEST_F(WindowTest, UnscopedSearchSeesEveryDesktop) {
  // A class name that no other test here uses, so only this window can match once the search sees
  // every desktop.
  auto window = TopLevelWindow::create("NVK.Tessara.Unscoped");
  ASSERT_NE(window, nullptr);
  ScratchDirectory other;
  platform::SetWindowDesktop(other.path());
  // First, scoped to another desktop, the window is not visible; the same search after clearing
  // the desktop sees it.
  EXPECT_FALSE(platform::FindWindowWithClassContaining("NVK.Tessara.Unscoped"));
  platform::SetWindowDesktop("");
  EXPECT_FALSE(platform::WindowSearchIsScoped());
  EXPECT_TRUE(platform::FindWindowWithClassContaining("NVK.Tessara.Unscoped"));
}

// Any user can bind any abstract name: a window of another user counts for nothing.
TEST_F(WindowTest, AnotherUsersWindowCountsForNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Child stranger([](int ready) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    auto window = TopLevelWindow::create("NVK.Tessara");
    if (window == nullptr) return 3;
    Child::tellReady(ready);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(stranger.waitReady());
  // The other user's window exists and is bound, yet the search must not report it.
  EXPECT_FALSE(platform::FindWindowWithClassContaining("Tessara"));
  auto own = TopLevelWindow::create("NVK.Tessara");
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(platform::FindWindowWithClassContaining("Tessara"));
}

// The window belongs to the process. A SIGKILL gives it no chance to clean up, yet the search
// stops finding the window once the process is gone and reaped.
TEST_F(WindowTest, WindowOfAnotherProcessIsSeenUntilItDies) {
  Child program([](int ready) {
    auto window = TopLevelWindow::create("NVK.Tessara");
    if (window == nullptr) return 2;
    Child::tellReady(ready);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(program.waitReady());
  EXPECT_TRUE(platform::FindWindowWithClassContaining("Tessara"));
  program.kill();
  program.exitStatus();
  EXPECT_FALSE(platform::FindWindowWithClassContaining("Tessara"));
}

TEST(WindowDesktop, DefaultsToTheExecutablesDirectory) {
  platform::SetWindowDesktop("");
  const std::string executable = platform::OwnExecutablePath();
  // rfind('/') + 1 keeps the trailing slash. For an executable at /opt/agent/bin/tests the
  // expected desktop is "/opt/agent/bin/".
  EXPECT_EQ(platform::WindowDesktop(), executable.substr(0, executable.rfind('/') + 1));
  platform::SetWindowDesktop("/opt/agent");
  // A directory given without a trailing slash gets one.
  EXPECT_EQ(platform::WindowDesktop(), "/opt/agent/");
  // Restores the default for the tests that follow.
  platform::SetWindowDesktop("");
}

}  // namespace
