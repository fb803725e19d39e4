// Runs an outside tool (the drive health tool) with its output captured, bounded in time and
// stoppable, and leaves no process behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace diag::program {

struct ToolRun {
  enum class End { exited, timedOut, stopped, notStarted };
  End end = End::notStarted;
  int exitStatus = -1;  // when exited; 127 when the tool could not be executed
  std::string output;   // its standard output, at most kMaxToolOutput bytes
};

// More than any report of the health tool: a tool that writes on is cut off, not stored.
inline constexpr std::size_t kMaxToolOutput = 8u << 20;

// Starts `path` with `arguments`, an empty environment, no standard input and its errors
// discarded, in a process group of its own. Waits for it to end, reading its output, until
// `deadline` or until `shouldStop` answers true (asked several times a second); then the whole
// group is killed and reaped.
ToolRun RunTool(const std::string& path, const std::vector<std::string>& arguments,
                std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& shouldStop);

}  // namespace diag::program
