// The request state the dispatcher keeps for the page handlers, and the lock that makes a
// page's dispatch and the handlers of its template one sequence.
//
// The HTTP server runs requests on several threads. A page request takes the page lock in the
// dispatcher and holds it until its template has been streamed, so the handlers of a page see
// exactly the state its own dispatcher call set. Requests handed back untouched (images, files)
// never take the lock. A handler that must wait for another request (the comparison frames)
// waits on a condition with the held lock released, after copying the flags it still needs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace state {

// Written by the dispatcher (web/) under the page lock; blankTags is also cleared by the
// comparison pages, cancelRequested cleared by the launch and set by the API's cancel (api/), all
// under the same lock. Read by the handlers of the page being streamed and by the API.
struct RequestState {
  bool blankTags = true;
  bool lcMarker = false;
  bool passwordChecked = false;
  bool mgmtLibraryReady = false;
  std::int32_t setupPasswordSet = 0;
  bool passwordAccepted = false;
  bool passwordPromptNeeded = false;
  bool passwordRejected = false;
  bool cancelRequested = false;
  // The parameters after "OPTION=TEST"; bounded by kMaxDeviceSelection.
  std::string deviceSelection;
};

// Long enough for 100 ticked devices ("&D100" is 5 bytes, 100 markers plus "&END").
inline constexpr std::size_t kMaxDeviceSelection = 1023;

extern RequestState requestState;

// The page lock.
std::mutex& PageMutex();

// Holds the page lock for the current thread's page; handlers find it through HeldPageLock().
class PageLockScope {
 public:
  PageLockScope();
  ~PageLockScope();
  PageLockScope(const PageLockScope&) = delete;
  PageLockScope& operator=(const PageLockScope&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  std::unique_lock<std::mutex>* previous_;
};

// The page lock held by this thread's dispatch, or null (for example in unit tests that call a
// handler directly).
std::unique_lock<std::mutex>* HeldPageLock();

}  // namespace state
