// An outside tool in a process group of its own, its output read through a pipe.
#include "diagprogram/tool_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.h"

namespace diag::program {
namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks at the stop check while the tool is silent.
constexpr int kPollMilliseconds = 100;
// A killed tool stuck in the kernel (a drive that no longer answers) may not end at once; it is
// waited for this long, then left to the system to reap.
constexpr std::chrono::seconds kReapWait{5};

// Spawn attributes and file actions, destroyed with their owner.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0 && ok_;
  }
  ~SpawnSetup() {
    (void)::posix_spawnattr_destroy(&attributes_);
    (void)::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare(int outputFd) {
    if (!ok_) return false;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // This program ignores SIGPIPE; the tool gets the usual dispositions back.
    sigaddset(&defaults, SIGPIPE);
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF) == 0 &&
           ::posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
           ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 1) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

void KillAndReap(pid_t child) {
  (void)::kill(-child, SIGKILL);  // the group: whatever the tool started goes too
  (void)::kill(child, SIGKILL);
  const auto limit = Clock::now() + kReapWait;
  while (Clock::now() < limit) {
    const pid_t done = ::waitpid(child, nullptr, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ToolRun RunTool(const std::string& path, const std::vector<std::string>& arguments,
                std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& shouldStop) {
  ToolRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  SpawnSetup setup;
  if (!setup.prepare(writeEnd.get())) return run;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, path.c_str(), setup.actions(), setup.attributes(),
                                    argv.data(), environment);
  if (spawned != 0) {
    run.exitStatus = 127;
    return run;
  }
  writeEnd.reset();  // the tool holds the only write end now, so its end reads as end of file

  bool open = true;
  char buffer[65536];
  for (;;) {
    if (shouldStop && shouldStop()) {
      KillAndReap(child);
      run.end = ToolRun::End::stopped;
      return run;
    }
    if (Clock::now() >= deadline) {
      KillAndReap(child);
      run.end = ToolRun::End::timedOut;
      return run;
    }
    if (open) {
      pollfd wait{readEnd.get(), POLLIN, 0};
      const int ready = ::poll(&wait, 1, kPollMilliseconds);
      if (ready < 0 && errno != EINTR) open = false;
      if (ready > 0) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0 && run.output.size() < kMaxToolOutput) {
          run.output.append(
              buffer, std::min(static_cast<std::size_t>(got), kMaxToolOutput - run.output.size()));
        }
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open = false;
      }
      continue;
    }
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      run.end = ToolRun::End::exited;
      run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    if (done < 0 && errno != EINTR) {
      run.end = ToolRun::End::exited;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace diag::program
