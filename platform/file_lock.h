// An exclusive lock between processes that change the same file by reading it and writing it
// back: an advisory lock (flock) on a lock file beside it, so that two writers lose nothing.
// Readers that only see files replaced whole (WriteFileAtomically) need no lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  // Waits for and takes the lock of `lockPath` (created with mode 0600 when missing). An empty
  // lock (held() false, errno set) when the file cannot be opened or locked.
  [[nodiscard]] static FileLock Acquire(std::string_view lockPath);
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace platform
