// A stand-in for the service manager's notification socket: a datagram socket whose path a test
// puts in NOTIFY_SOCKET, and the messages the agent sends to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class NotificationSocket {
 public:
  explicit NotificationSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotificationSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotificationSocket(const NotificationSocket&) = delete;
  NotificationSocket& operator=(const NotificationSocket&) = delete;

  bool bound() const { return bound_; }

  // The next message, empty when none comes within `timeoutMs`.
  std::string next(int timeoutMs = 30000) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return "";
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// True when the notification message holds the field ("READY=1", "STATUS=Running", or a
// field's beginning such as "STATUS=").
inline bool HasField(const std::string& message, const std::string& field) {
  return ("\n" + message + "\n").find("\n" + field) != std::string::npos;
}

}  // namespace testing_support
