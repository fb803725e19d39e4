// Named events and top-level windows as abstract Unix socket names.
#include "platform/instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::string_view kEventPrefix = "nvkqdx-event:";
constexpr std::string_view kWindowPrefix = "nvkqdx-window:";
// sun_path less the leading NUL that marks an abstract name.
constexpr std::size_t kMaxAbstractName = sizeof(sockaddr_un::sun_path) - 1;
// Class names are read into 128 bytes.
constexpr std::size_t kMaxClassName = 127;

// ---------------------------------------------------------------------------------------------
// Names.

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4)
    text[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return text;
}

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The name is cut to what an abstract address can hold.
AbstractAddress MakeAbstractAddress(std::string_view name) {
  AbstractAddress result;
  result.address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), kMaxAbstractName);
  name.copy(result.address.sun_path + 1, length);
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return result;
}

// Events are scoped by the system directory, so separate installations do not meet.
std::string EventName(std::string_view name) {
  return std::string(kEventPrefix) + Hex16(Fnv1a(SystemRoot() + ":" + std::string(name)));
}

// "nvkqdx-window:" + desktop hash + ":": every window name of the current desktop starts so.
std::string WindowNamePrefix() {
  return std::string(kWindowPrefix) + Hex16(Fnv1a(WindowDesktop())) + ":";
}

// ---------------------------------------------------------------------------------------------
// UniqueFds.

UniqueFd DatagramSocket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool Bind(const UniqueFd& socket, const AbstractAddress& address) {
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address),
                address.length) == 0;
}

// ---------------------------------------------------------------------------------------------
// Events.

// Only the owner's user and root may signal: anyone on the machine can reach an abstract name.
bool SenderMaySignal(const ucred& sender) {
  return sender.uid == ::geteuid() || sender.uid == 0;
}

// Reads every queued datagram; true when one came from a sender allowed to signal.
bool DrainSignals(int socket) {
  bool signalled = false;
  for (;;) {
    char byte;
    iovec data{.iov_base = &byte, .iov_len = 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket, &message, MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return signalled;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
      ucred sender;
      std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
      if (SenderMaySignal(sender)) signalled = true;
    }
  }
}

// The event this process owns: the bound name receives other processes' signals; an eventfd,
// written once and never read, keeps every waiter of this process awake after the signal.
class OwnedEvent final : public NamedEvent {
 public:
  OwnedEvent(UniqueFd socket, UniqueFd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}

  void signal() override { markSignalled(); }
  bool isSignalled() override { return wait(0); }

  bool wait(int timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      if (signalled_.load()) return true;
      int remaining = -1;
      if (timeoutMs >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        remaining = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd watched[] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                          {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      const int ready = ::poll(watched, 2, remaining);
      if (ready < 0 && errno != EINTR) return signalled_.load();
      if ((watched[0].revents & POLLIN) != 0 && DrainSignals(socket_.get())) markSignalled();
      if (ready == 0) return signalled_.load();
    }
  }

 private:
  void markSignalled() {
    if (signalled_.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);  // a full counter is still readable
  }

  UniqueFd socket_;
  UniqueFd wake_;
  std::atomic<bool> signalled_{false};
};

// An event another process owns: this side can only signal it.
class RemoteEvent final : public NamedEvent {
 public:
  explicit RemoteEvent(const AbstractAddress& address) : address_(address) {}

  void signal() override {
    const UniqueFd socket = DatagramSocket();
    if (!socket.valid()) return;
    const char byte = 1;
    // A vanished owner or a full queue: either way nobody is left to wake.
    (void)::sendto(socket.get(), &byte, 1, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&address_.address), address_.length);
  }
  bool isSignalled() override { return false; }
  bool wait(int) override { return false; }

 private:
  AbstractAddress address_;
};

// ---------------------------------------------------------------------------------------------
// Windows.

std::mutex desktopMutex;
std::optional<std::string> desktop;  // guarded by desktopMutex; none: the executable's directory

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string DefaultDesktop() {
  const std::string executable = OwnExecutablePath();
  return WithTrailingSlash(executable.substr(0, executable.rfind('/') + 1));
}

std::atomic<unsigned> windowSequence{0};

class BoundWindow final : public TopLevelWindow {
 public:
  explicit BoundWindow(UniqueFd socket) : socket_(std::move(socket)) {}

 private:
  UniqueFd socket_;
};

// The class name of a /proc/net/unix line that holds one of this desktop's windows.
std::optional<std::string_view> WindowClassOf(std::string_view line, std::string_view prefix) {
  const std::size_t start = line.find(prefix);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(start + prefix.size());
  const std::size_t colon = rest.find(':');  // after the window's own unique token
  if (colon == std::string_view::npos) return std::nullopt;
  return rest.substr(colon + 1, kMaxClassName);
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view name, Origin* origin) {
  const AbstractAddress address = MakeAbstractAddress(EventName(name));
  UniqueFd socket = DatagramSocket();
  if (!socket.valid()) return nullptr;
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return nullptr;
  if (Bind(socket, address)) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return nullptr;
    if (origin != nullptr) *origin = Origin::created;
    return std::make_unique<OwnedEvent>(std::move(socket), std::move(wake));
  }
  if (errno != EADDRINUSE) return nullptr;
  if (origin != nullptr) *origin = Origin::alreadyExists;
  return std::make_unique<RemoteEvent>(address);
}

void SetWindowDesktop(std::string_view directory) {
  std::lock_guard<std::mutex> lock(desktopMutex);
  if (directory.empty()) {
    desktop.reset();
  } else {
    desktop = WithTrailingSlash(AbsolutePath(directory));
  }
}

std::string WindowDesktop() {
  {
    std::lock_guard<std::mutex> lock(desktopMutex);
    if (desktop) return *desktop;
  }
  return DefaultDesktop();
}

std::unique_ptr<TopLevelWindow> TopLevelWindow::create(std::string_view className) {
  // The unique token lets several windows of one class live at once, as on Windows.
  const std::string token =
      std::to_string(::getpid()) + "." + std::to_string(windowSequence.fetch_add(1));
  const std::string name = WindowNamePrefix() + token + ":" + std::string(className);
  UniqueFd socket = DatagramSocket();
  if (!socket.valid() || !Bind(socket, MakeAbstractAddress(name))) return nullptr;
  return std::make_unique<BoundWindow>(std::move(socket));
}

bool FindWindowWithClassContaining(std::string_view classSubstring) {
  const std::string prefix = "@" + WindowNamePrefix();
  std::ifstream sockets("/proc/net/unix");
  std::string line;
  while (std::getline(sockets, line)) {
    const std::optional<std::string_view> className = WindowClassOf(line, prefix);
    if (className && className->find(classSubstring) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace platform
