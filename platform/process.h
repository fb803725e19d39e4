// Starting programs, the tick count and sleeping.
//
// Reproduced from Windows: a process is started from a command line whose first word names the
// program; the agent never waits on it. On Linux the command line is split at blanks (no
// quoting, as the agent's command lines carry none), the program is started with posix_spawn,
// an empty environment, the given working directory and no inherited descriptors, and a
// detached reaper collects it when it ends so that no zombie is left behind.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Starts the program. Returns its process id, or 0 when it could not be started (the program
// is missing or not executable, or the working directory is missing).
[[nodiscard]] int StartProcess(std::string_view commandLine, std::string_view workingDirectory);
// True when `pid`, a process id returned by StartProcess, names a program that has ended (or
// any id StartProcess is not running now). False for ids of 0 or below, which name nothing.
bool StartedProcessHasEnded(int pid);

// Milliseconds since boot (CLOCK_BOOTTIME), wrapping at 2^32 like GetTickCount.
std::uint32_t GetTickCount();
// Suspends the calling thread.
void Sleep(std::uint32_t milliseconds);

// Tests replace the clock so that minute-long waits run in milliseconds. Null restores the
// real clock. Not thread-safe against concurrent GetTickCount/Sleep calls while switching.
struct ClockForTesting {
  std::uint32_t (*tickCount)();
  void (*sleep)(std::uint32_t milliseconds);
};
void SetClockForTesting(const ClockForTesting* clock);

}  // namespace platform
