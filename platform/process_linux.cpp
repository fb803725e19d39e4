// Starting programs with posix_spawn and reaping them in the background; tick count and sleep.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

std::atomic<const ClockForTesting*> testClock{nullptr};

std::vector<std::string> SplitAtBlanks(std::string_view commandLine) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < commandLine.size()) {
    while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t') ++i;
    if (i > start) words.emplace_back(commandLine.substr(start, i - start));
  }
  return words;
}

// Absolute, because the child changes directory before it executes the program.
std::string ProgramPath(const std::string& word, const std::string& directory) {
  if (word.front() == '/') return ResolvePath(word);
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return ResolvePath(AbsolutePath(path + word));
}

// Programs started here that have not been reaped yet. Kept by the reapers rather than asked
// of the system, so that a pid reused by another process never counts as still running.
std::mutex runningMutex;
std::unordered_set<pid_t>& RunningPrograms() {
  static std::unordered_set<pid_t> running;
  return running;
}

// The agent never waits on its children; this thread does, so none stays a zombie.
void ReapInBackground(pid_t pid) {
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    RunningPrograms().insert(pid);
  }
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> lock(runningMutex);
      RunningPrograms().erase(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child is reaped when the agent ends, and counts as running until then.
  }
}

// File actions and attributes that own their posix_spawn objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null, stdout and stderr shared, nothing else; the agent's ignored SIGPIPE
  // and SIGHUP and its signal mask must not reach the child.
  bool prepare(const std::string& directory) {
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    return ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           (directory.empty() ||
            ::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()) == 0) &&
           ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
           ::posix_spawnattr_setflags(&attributes_,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           ::posix_spawnattr_setsigmask(&attributes_, &none) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::uint32_t RealTickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                            static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(milliseconds);
}

void RealSleep(std::uint32_t milliseconds) {
  timespec remaining{.tv_sec = static_cast<time_t>(milliseconds / 1000u),
                     .tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

}  // namespace

int StartProcess(std::string_view commandLine, std::string_view workingDirectory) {
  std::vector<std::string> words = SplitAtBlanks(commandLine);
  if (words.empty()) return 0;
  std::string directory;
  if (!workingDirectory.empty()) {
    directory = AbsolutePath(ResolvePath(workingDirectory));
    if (directory.empty() || !DirectoryExists(directory)) return 0;
  }
  const std::string program = ProgramPath(words.front(), directory);

  SpawnSetup setup;
  if (!setup.prepare(directory)) return 0;
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  char* emptyEnvironment[] = {nullptr};

  pid_t pid = 0;
  // glibc reports a failed chdir or exec of the child here, so 0 means "not started".
  if (::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), arguments.data(),
                    emptyEnvironment) != 0) {
    return 0;
  }
  ReapInBackground(pid);
  return pid;
}

bool StartedProcessHasEnded(int pid) {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> lock(runningMutex);
  return RunningPrograms().count(static_cast<pid_t>(pid)) == 0;
}

std::uint32_t GetTickCount() {
  const ClockForTesting* clock = testClock.load();
  return clock != nullptr ? clock->tickCount() : RealTickCount();
}

void Sleep(std::uint32_t milliseconds) {
  const ClockForTesting* clock = testClock.load();
  if (clock != nullptr) {
    clock->sleep(milliseconds);
  } else {
    RealSleep(milliseconds);
  }
}

void SetClockForTesting(const ClockForTesting* clock) {
  testClock.store(clock);
}

}  // namespace platform
