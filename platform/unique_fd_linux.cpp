// The owned descriptor's close.
#include "platform/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
  // A failed close of a descriptor the caller no longer wants has nobody to report to; callers
  // that must know (a file they wrote) call close() first.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is gone after close() whatever it returns (Linux never re-tries it), so it
  // is forgotten before the result is known.
  return ::close(std::exchange(fd_, -1));
}

}  // namespace platform
