// The named event that ends a running agent, and "top-level windows" found by class name.
//
// Named event, reproduced subset of Windows: a manual-reset event with a process-wide name.
// Creating it either creates it (this process owns it and can wait on it), or finds that another
// process holds the name (alreadyExists; signalling then reaches that process). On Linux the
// name is an abstract Unix socket, scoped by the system directory: binding fails while another
// live process holds it and the name vanishes when its process dies, so a crashed instance never
// blocks the next start. Signalling from another process is connecting and sending a byte;
// waiting polls the socket and the in-process flag. Only processes of the owner's user and root
// can signal it (the sender's credentials are checked), since any local process can reach the
// name. An event found alreadyExists can only be signalled: its isSignalled() and wait() return
// false at once.
//
// Windows: a program "shows a window" of class X by binding an abstract socket whose name holds
// X, scoped by a desktop (the agent directory, which the agent and the diagnostics program
// share); the search lists /proc/net/unix and tests the class names as substrings. Each window's
// name carries a token of its own, so several windows of one class can be shown at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedEvent {
 public:
  enum class Origin { created, alreadyExists };

  // Null when the name can be neither bound nor reached.
  static std::unique_ptr<NamedEvent> create(std::string_view name, Origin* origin);
  virtual ~NamedEvent() = default;

  // Sets the event. For an event held by another process, wakes that process's waits.
  virtual void signal() = 0;
  // Zero-time wait.
  virtual bool isSignalled() = 0;
  // Waits until signalled; timeoutMs < 0 waits without limit. True when signalled.
  virtual bool wait(int timeoutMs) = 0;
};

// The desktop whose windows the search sees and on which windows are shown. Defaults to the
// directory of the running executable; an empty directory restores that default.
void SetWindowDesktop(std::string_view directory);
std::string WindowDesktop();

// A window shown while the object lives.
class TopLevelWindow {
 public:
  static std::unique_ptr<TopLevelWindow> create(std::string_view className);
  virtual ~TopLevelWindow() = default;
};

// True when a window of the current desktop has a class name containing `classSubstring`
// (case-sensitive). Class names are read into 128 bytes, as the design reads them.
bool FindWindowWithClassContaining(std::string_view classSubstring);

}  // namespace platform
