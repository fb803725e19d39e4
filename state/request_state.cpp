// The dispatcher's request state and the page lock.
#include "state/request_state.h"

namespace state {

RequestState requestState;

namespace {
thread_local std::unique_lock<std::mutex>* heldPageLock = nullptr;
}

std::mutex& PageMutex() {
  static std::mutex mutex;
  return mutex;
}

PageLockScope::PageLockScope() : lock_(PageMutex()), previous_(heldPageLock) {
  heldPageLock = &lock_;
}

PageLockScope::~PageLockScope() {
  heldPageLock = previous_;
}

std::unique_lock<std::mutex>* HeldPageLock() {
  return heldPageLock;
}

}  // namespace state
