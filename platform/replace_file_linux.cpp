// Atomic file replacement: temporaries beside the target, renamed over it, and their clean-up.
//
// No fsync: the fault model is a process that dies (killed or crashed), not a machine that
// loses power. rename() alone already guarantees that a reader sees the old or the new file.
#include "platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace platform::internal {
namespace {

// Long names are cut so that the temporary's name stays within NAME_MAX.
constexpr std::size_t kMaxNamePart = 200;
constexpr std::string_view kMarker = ".nvkq-";
constexpr std::string_view kSuffix = ".tmp";

std::atomic<unsigned> temporarySequence{0};

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." + name + ".nvkq-": what every temporary of `target` starts with.
std::string TemporaryPrefix(const std::string& target) {
  return "." + NameOf(target).substr(0, kMaxNamePart) + std::string(kMarker);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory == "/") return "/" + name;
  return directory + "/" + name;
}

// The pid written into a temporary's name, or 0 when the name is not one of ours.
pid_t PidOfTemporary(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + kSuffix.size()) return 0;
  if (name.substr(0, prefix.size()) != prefix) return 0;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return 0;
  const std::string_view rest = name.substr(prefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (error != std::errc() || end == rest.data() || *end != '-') return 0;
  return pid;
}

bool ProcessIsGone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

}  // namespace

bool CreateTemporaryBeside(const std::string& target, mode_t mode, TemporaryFile* temporary) {
  const std::string directory = DirectoryOf(target);
  const std::string prefix = TemporaryPrefix(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + std::to_string(::getpid()) + "-" +
                             std::to_string(temporarySequence.fetch_add(1)) + std::string(kSuffix);
    const std::string path = JoinPath(directory, name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    // open() applies the umask; the target's bits are wanted exactly.
    (void)::fchmod(fd.get(), mode & 07777);  // a temporary with 0600 is still a correct file
    temporary->fd = std::move(fd);
    temporary->path = path;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool CommitTemporary(TemporaryFile* temporary, const std::string& target) {
  if (temporary->fd.close() != 0 || ::rename(temporary->path.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    (void)::unlink(temporary->path.c_str());  // nothing more to do if it is already gone
    errno = saved;
    return false;
  }
  return true;
}

void DiscardTemporary(TemporaryFile* temporary) {
  temporary->fd.reset();  // a failed close does not matter: the file is removed anyway
  if (!temporary->path.empty()) (void)::unlink(temporary->path.c_str());
}

void RemoveStaleTemporaries(const std::string& target) {
  const std::string directory = DirectoryOf(target);
  const std::string prefix = TemporaryPrefix(target);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t pid = PidOfTemporary(entry->d_name, prefix);
    if (pid <= 0 || pid == ::getpid() || !ProcessIsGone(pid)) continue;
    (void)::unlinkat(::dirfd(listing), entry->d_name, 0);  // another writer may have won
  }
  ::closedir(listing);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform::internal
