// Random bytes through getrandom(2).
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

// A call may fill fewer bytes than asked, so the loop asks again for the rest; an interrupted call
// is retried, any other error returns 0.
int FillRandomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(bytes + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<std::size_t>(got);
  }
  return 1;
}

}  // namespace platform
