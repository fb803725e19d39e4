// Named events as lock files and sockets in a private directory; top-level windows as abstract
// Unix socket names, found with their owners through the kernel's socket listing.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <set>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/instance.h"
#include "platform/message.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::string_view kWindowPrefix = "nvkqdx-window:";
// The directory of the events, below the system directory.
constexpr std::string_view kEventDirectory = "/run";
// sun_path less the leading NUL that marks an abstract name.
constexpr std::size_t kMaxAbstractName = sizeof(sockaddr_un::sun_path) - 1;
// Class names are read into 128 bytes.
constexpr std::size_t kMaxClassName = 127;
// A second instance may signal while the first is still binding its socket after taking the
// lock: the signal is retried this often, this far apart.
constexpr int kSignalAttempts = 20;
constexpr std::chrono::milliseconds kSignalRetry{50};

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

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

std::string Hex16(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value & 0xFF);
  return Hex(bytes, sizeof bytes);
}

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The name is cut to what an abstract address can hold.
SocketAddress MakeAbstractAddress(std::string_view name) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), kMaxAbstractName);
  name.copy(result.address.sun_path + 1, length);
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return result;
}

// A path socket address; none when the path does not fit.
std::optional<SocketAddress> MakePathAddress(const std::string& path) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  if (path.size() >= sizeof result.address.sun_path) return std::nullopt;
  path.copy(result.address.sun_path, path.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

// "nvkqdx-window:" + desktop hash + ":": every window name of the current desktop starts so.
std::string WindowNamePrefix() {
  return std::string(kWindowPrefix) + Hex16(Fnv1a(WindowDesktop())) + ":";
}

UniqueFd DatagramSocket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool Bind(const UniqueFd& socket, const SocketAddress& address) {
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address),
                address.length) == 0;
}

// ---------------------------------------------------------------------------------------------
// Events.

// Only the owner's user and root may signal. The directory already keeps everyone else out; the
// check stays for a directory that an administrator opened up.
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

// Where an event lives: a lock whose holder owns the event, and the socket that receives its
// signals. A socket path too long for an address is reached through the directory's descriptor.
struct EventPlace {
  UniqueFd directory;
  std::string lockPath;
  std::string socketPath;
  SocketAddress socketAddress;
};

std::optional<EventPlace> FindEventPlace(std::string_view name) {
  const std::string directory = SystemRoot() + std::string(kEventDirectory);
  // Private to the agent's user: nobody else can take the event's name or its socket.
  if (!MakePrivateDirectory(directory)) return std::nullopt;
  EventPlace place;
  place.directory.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.directory) return std::nullopt;
  // The name as a file name: letters and digits kept, anything else hashed away.
  std::string file;
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      file.push_back(c);
    }
  }
  file = file.substr(0, 64) + "-" + Hex16(Fnv1a(name));
  place.lockPath = directory + "/" + file + ".lock";
  place.socketPath = directory + "/" + file + ".sock";
  std::optional<SocketAddress> address = MakePathAddress(place.socketPath);
  if (!address) {
    address = MakePathAddress("/proc/self/fd/" + std::to_string(place.directory.get()) + "/" +
                              file + ".sock");
  }
  if (!address) return std::nullopt;
  place.socketAddress = *address;
  return place;
}

// The event this process owns: it holds the lock, its bound socket receives other processes'
// signals, and an eventfd, written once and never read, keeps every waiter of this process
// awake after the signal.
class OwnedEvent final : public NamedEvent {
 public:
  OwnedEvent(EventPlace place, UniqueFd lock, UniqueFd socket, UniqueFd wake)
      : place_(std::move(place)),
        lock_(std::move(lock)),
        socket_(std::move(socket)),
        wake_(std::move(wake)) {}
  ~OwnedEvent() override {
    // The socket goes before the lock: whoever takes the lock next finds the name free.
    (void)::unlink(place_.socketPath.c_str());  // gone already: nothing to remove
  }

  bool signal() override {
    markSignalled();
    return true;
  }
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

  EventPlace place_;
  UniqueFd lock_;
  UniqueFd socket_;
  UniqueFd wake_;
  std::atomic<bool> signalled_{false};
};

// An event another process owns: this side can only signal it.
class RemoteEvent final : public NamedEvent {
 public:
  explicit RemoteEvent(EventPlace place) : place_(std::move(place)) {}

  bool signal() override {
    const UniqueFd socket = DatagramSocket();
    if (!socket.valid()) return false;
    const char byte = 1;
    for (int attempt = 0; attempt < kSignalAttempts; ++attempt) {
      if (::sendto(socket.get(), &byte, 1, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&place_.socketAddress.address),
                   place_.socketAddress.length) == 1) {
        return true;
      }
      // Not bound yet (the owner is starting) or a full queue: try again. An owner that went
      // away leaves nobody to wake.
      if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return false;
      std::this_thread::sleep_for(kSignalRetry);
    }
    return false;
  }
  bool isSignalled() override { return false; }
  bool wait(int) override { return false; }

 private:
  EventPlace place_;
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

class BoundWindow final : public TopLevelWindow {
 public:
  explicit BoundWindow(UniqueFd socket) : socket_(std::move(socket)) {}

 private:
  UniqueFd socket_;
};

// An abstract socket name of the machine and, where the kernel tells, its owner.
struct NamedSocket {
  std::string name;  // without the leading NUL
  std::optional<unsigned> uid;
};

// Every abstract socket name of the machine with its owner, from the kernel's socket listing
// (sock_diag); none when the listing cannot be had.
std::optional<std::vector<NamedSocket>> ListAbstractSocketsWithOwners() {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  if (::send(netlink.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }
  std::vector<NamedSocket> sockets;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    unsigned int left = static_cast<unsigned int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
      int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      NamedSocket socket;
      bool abstract = false;
      for (auto* attribute = reinterpret_cast<rtattr*>(message + 1); RTA_OK(attribute, length);
           attribute = RTA_NEXT(attribute, length)) {
        const char* data = static_cast<const char*>(RTA_DATA(attribute));
        const std::size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME && size > 0 && data[0] == '\0') {
          abstract = true;
          socket.name.assign(data + 1, size - 1);
        } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
          std::uint32_t uid;
          std::memcpy(&uid, data, sizeof uid);
          socket.uid = uid;
        }
      }
      if (abstract) sockets.push_back(std::move(socket));
    }
  }
}

// Every abstract socket name of the machine from /proc/net/unix, owners unknown: for kernels
// without the owners in their listing.
std::vector<NamedSocket> ListAbstractSockets() {
  std::vector<NamedSocket> sockets;
  std::ifstream listing("/proc/net/unix");
  std::string line;
  while (std::getline(listing, line)) {
    const std::size_t at = line.find(" @");
    if (at != std::string::npos) sockets.push_back({line.substr(at + 2), std::nullopt});
  }
  return sockets;
}

// A window of another user counts for nothing: any user can bind any abstract name. Each such
// name is reported once.
bool ForeignWindow(const NamedSocket& socket) {
  if (!socket.uid || *socket.uid == 0 || *socket.uid == ::geteuid()) return false;
  static std::mutex reportedMutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(reportedMutex);
  if (reported.insert(socket.name).second && reported.size() < 1000) {
    ShowMessageBox("ignoring the window \"" + socket.name + "\" of another user (uid " +
                       std::to_string(*socket.uid) + ")",
                   "nvkqdxag");
  }
  return true;
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view name, Origin* origin) {
  std::optional<EventPlace> place = FindEventPlace(name);
  if (!place) return nullptr;
  UniqueFd lock(::open(place->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return nullptr;
  // The lock goes with its holder's process: a crashed instance never blocks the next start.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return nullptr;
    if (origin != nullptr) *origin = Origin::alreadyExists;
    return std::make_unique<RemoteEvent>(std::move(*place));
  }
  // A socket left by a holder that died is stale: the lock says nobody owns it now.
  (void)::unlink(place->socketPath.c_str());  // none left: nothing to remove
  UniqueFd socket = DatagramSocket();
  if (!socket.valid()) return nullptr;
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return nullptr;
  if (!Bind(socket, place->socketAddress)) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return nullptr;
  if (origin != nullptr) *origin = Origin::created;
  return std::make_unique<OwnedEvent>(std::move(*place), std::move(lock), std::move(socket),
                                      std::move(wake));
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

bool WindowSearchIsScoped() {
  std::lock_guard<std::mutex> lock(desktopMutex);
  return desktop.has_value();
}

std::unique_ptr<TopLevelWindow> TopLevelWindow::create(std::string_view className) {
  // A random token of its own lets several windows of one class live at once, as on Windows, and
  // keeps another user from taking the window's name before it is shown.
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned char token[12];
    if (FillRandomBytes(token, sizeof token) == 0) return nullptr;
    const std::string name =
        WindowNamePrefix() + Hex(token, sizeof token) + ":" + std::string(className);
    UniqueFd socket = DatagramSocket();
    if (!socket.valid()) return nullptr;
    if (Bind(socket, MakeAbstractAddress(name))) {
      return std::make_unique<BoundWindow>(std::move(socket));
    }
    if (errno != EADDRINUSE) return nullptr;
  }
  return nullptr;
}

bool FindWindowWithClassContaining(std::string_view classSubstring) {
  // Scoped: only windows of this desktop. Otherwise every window of the machine, whatever its
  // desktop.
  const std::string prefix =
      WindowSearchIsScoped() ? WindowNamePrefix() : std::string(kWindowPrefix);
  std::optional<std::vector<NamedSocket>> sockets = ListAbstractSocketsWithOwners();
  if (!sockets) sockets = ListAbstractSockets();
  for (const NamedSocket& socket : *sockets) {
    const std::string_view name = socket.name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    // Unscoped, the desktop's hash and its colon come first; then the window's token.
    for (int skipped = WindowSearchIsScoped() ? 1 : 2; skipped > 0; --skipped) {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) {
        rest = std::string_view();
        break;
      }
      rest.remove_prefix(colon + 1);
    }
    const std::string_view className = rest.substr(0, kMaxClassName);
    if (className.find(classSubstring) == std::string_view::npos) continue;
    if (ForeignWindow(socket)) continue;
    return true;
  }
  return false;
}

}  // namespace platform
