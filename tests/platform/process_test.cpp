// Starting programs: what the child inherits, failures, reaping; the replaceable clock.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A descriptor the agent holds open without close-on-exec; the child must not see it.
constexpr int kLeakCandidate = 57;

// Reports what the child got: directory, arguments, environment size, descriptors and signals.
// Uses shell built-ins and absolute paths only: the child's environment has no PATH.
constexpr const char* kProbeScript = R"SH(#!/bin/sh
{
  echo "pwd=$(pwd)"
  echo "args=$#:$1:$2"
  echo "environ=$(/usr/bin/wc -c < /proc/$$/environ)"
  echo "stdin=$(/usr/bin/readlink /proc/$$/fd/0)"
  [ -e /proc/$$/fd/57 ] && echo "leaked=yes" || echo "leaked=no"
  while read -r name value; do
    case "$name" in SigBlk:|SigIgn:) echo "$name$value" ;; esac
  done < /proc/$$/status
  echo done
} > report.txt
)SH";

class StartProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(scratch.file("Work").c_str(), 0755), 0);
    WriteFile(scratch.file("Work/Probe.sh"), kProbeScript);
    ASSERT_EQ(::chmod(scratch.file("Work/Probe.sh").c_str(), 0755), 0);
  }

  // The report, once the probe has finished writing it (bounded wait).
  std::string WaitForReport() {
    const std::string path = scratch.file("Work/report.txt");
    for (int i = 0; i < 1000; ++i) {
      const std::string report = ReadFile(path);
      if (report.find("done\n") != std::string::npos) return report;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
  }

  ScratchDirectory scratch;
};

TEST_F(StartProcessTest, ChildGetsACleanStart) {
  // The agent ignores SIGPIPE and SIGHUP and may block signals; the child must not inherit that.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedPipe {};
  struct sigaction savedHup {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &savedPipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &savedHup), 0);
  sigset_t blocked;
  sigset_t savedMask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask), 0);
  ASSERT_EQ(::dup2(2, kLeakCandidate), kLeakCandidate);

  const int pid = platform::StartProcess("  probe.sh   -s\t-rnv_rtest.ini  ", scratch.file("work"));

  ::close(kLeakCandidate);
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGHUP, &savedHup, nullptr);

  ASSERT_GT(pid, 0);
  const std::string report = WaitForReport();
  std::string work = scratch.file("Work");
  EXPECT_NE(report.find("pwd=" + work + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("args=2:-s:-rnv_rtest.ini\n"), std::string::npos) << report;
  EXPECT_NE(report.find("environ=0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("stdin=/dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("leaked=no\n"), std::string::npos) << report;
  EXPECT_NE(report.find("SigBlk:0000000000000000\n"), std::string::npos) << report;
  // Signals above 31 belong to the C library's own threads machinery and stay as it sets them.
  const std::size_t ignored = report.find("SigIgn:");
  ASSERT_NE(ignored, std::string::npos) << report;
  EXPECT_EQ(std::stoull(report.substr(ignored + 7, 16), nullptr, 16) & 0x7FFFFFFFu, 0u) << report;
}

TEST_F(StartProcessTest, EndedChildIsReaped) {
  const int pid = platform::StartProcess(scratch.file("WORK/PROBE.SH"), scratch.file("Work"));
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(WaitForReport().empty());
  // A zombie still answers kill(pid, 0); a reaped child does not.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(pid, 0) == -1 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(StartProcessTest, FailuresGiveZero) {
  WriteFile(scratch.file("Work/plain.txt"), "not a program");
  struct Case {
    const char* what;
    std::string commandLine;
    std::string directory;
  };
  const Case cases[] = {
      {"empty command line", "   ", scratch.file("Work")},
      {"missing program", "NoSuch.exe -s", scratch.file("Work")},
      {"not executable", "plain.txt", scratch.file("Work")},
      {"missing working directory", "Probe.sh", scratch.file("Gone")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::StartProcess(c.commandLine, c.directory), 0) << c.what;
  }
}

std::uint32_t fakeNow = 0;
std::uint32_t FakeTickCount() {
  return fakeNow;
}
void FakeSleep(std::uint32_t milliseconds) {
  fakeNow += milliseconds;
}

TEST(Clock, TestsCanReplaceIt) {
  const platform::ClockForTesting fake{.tickCount = FakeTickCount, .sleep = FakeSleep};
  fakeNow = 0xFFFFFF00u;
  platform::SetClockForTesting(&fake);
  platform::Sleep(60000);
  EXPECT_EQ(platform::GetTickCount(), 0xFFFFFF00u + 60000u);
  platform::SetClockForTesting(nullptr);

  const std::uint32_t before = platform::GetTickCount();
  platform::Sleep(20);
  EXPECT_GE(static_cast<std::uint32_t>(platform::GetTickCount() - before), 20u);
}

}  // namespace
