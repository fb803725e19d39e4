// The named event that ends a running agent, and "top-level windows" found by class name.
//
// Named event, reproduced subset of Windows: a manual-reset event with a process-wide name.
// Creating it either creates it (this process owns it and can wait on it), or finds that another
// process holds the name (alreadyExists; signalling then reaches that process). On Linux the
// event lives in <system directory>/run, a directory private to the agent's user (0700), so no
// other user can take its name first: the owner holds an advisory lock on "<name>.lock" (the
// kernel drops it when the process dies, so a crashed instance never blocks the next start) and
// receives signals on the datagram socket "<name>.sock" beside it. Signalling from another
// process is sending a byte there; waiting polls the socket and the in-process flag. Only
// processes of the owner's user and root can signal it (the sender's credentials are checked as
// well). An event found alreadyExists can only be signalled: its isSignalled() and wait() return
// false at once.
//
// Windows: a program "shows a window" of class X by binding an abstract socket whose name holds
// a desktop (the directory the program runs from), a random token of its own and X. The search
// reads the machine's socket names with their owners from the kernel and tests the class names
// as substrings; a window of a user other than root and the searcher's own counts for nothing
// (any user can bind any abstract name) and is reported once on standard error. The search sees
// every window of the machine, whatever its desktop, unless the process set a desktop with
// SetWindowDesktop: then only that desktop's windows (tests use this to keep parallel runs apart).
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

  // Sets the event. For an event held by another process, wakes that process's waits; false
  // (errno set) when the signal could not be sent there: the holder has gone, or its socket
  // cannot be reached.
  virtual bool signal() = 0;
  // Zero-time wait.
  virtual bool isSignalled() = 0;
  // Waits until signalled; timeoutMs < 0 waits without limit. True when signalled.
  virtual bool wait(int timeoutMs) = 0;
};

// The desktop on which this process shows its windows (defaults to the directory of the running
// executable); once set, also the only desktop whose windows the search sees. An empty directory
// restores the default and the machine-wide search.
void SetWindowDesktop(std::string_view directory);
std::string WindowDesktop();
// True when a desktop was set: the search then sees only its windows.
bool WindowSearchIsScoped();

// A window shown while the object lives.
class TopLevelWindow {
 public:
  static std::unique_ptr<TopLevelWindow> create(std::string_view className);
  virtual ~TopLevelWindow() = default;
};

// True when a window the search sees has a class name containing `classSubstring`
// (case-sensitive). Class names are read into 128 bytes.
bool FindWindowWithClassContaining(std::string_view classSubstring);

}  // namespace platform
