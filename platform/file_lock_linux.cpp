// FileLock on flock(2).
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/file_lock.h"

namespace platform {

FileLock FileLock::Acquire(std::string_view lockPath) {
  FileLock lock;
  const std::string path(lockPath);
  // O_NOFOLLOW refuses a symbolic link at the lock path; O_CREAT lets the first caller create the
  // file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return lock;
  // A wait interrupted by a signal is retried; any other error returns the empty lock with errno
  // set.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return lock;
  }
  lock.fd_ = std::move(fd);
  return lock;
}

}  // namespace platform
