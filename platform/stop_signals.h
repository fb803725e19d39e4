// The process signals that stop the agent (SIGTERM, SIGINT, SIGPWR: the system ends or the
// service manager stops the service) and those it ignores (SIGHUP: the user logs off; SIGPIPE:
// a browser closed its connection).
#pragma once

#include <functional>
#include <memory>

namespace platform {

// Ignores SIGPIPE and SIGHUP and blocks the stop signals in the calling thread, so that every
// thread started afterwards inherits the block and only a StopSignalWatcher receives them. Call
// first thing in main, before any thread exists.
void PrepareProcessSignals();

// A thread that waits for a stop signal and then calls `onStop` once. The stop signals must have
// been blocked by PrepareProcessSignals. Destroying the watcher ends its thread.
class StopSignalWatcher {
 public:
  // Null when the thread or its descriptors cannot be made.
  static std::unique_ptr<StopSignalWatcher> start(std::function<void()> onStop);
  virtual ~StopSignalWatcher() = default;
};

}  // namespace platform
