// Stop signals through a signalfd watched by one thread, which a pipe wakes when it must end.
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// The set is built fresh for each caller, so the mask set by PrepareProcessSignals and the
// signalfd made in start cover the same three signals.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  return set;
}

class LinuxStopSignalWatcher final : public StopSignalWatcher {
 public:
  LinuxStopSignalWatcher(UniqueFd signalFd, UniqueFd wakeRead, UniqueFd wakeWrite,
                         std::function<void()> onStop)
      : signalFd_(std::move(signalFd)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)) {
    // The thread starts in the body, after every descriptor member is set, because run reads them
    // at once; onStop is moved into the lambda and lives as long as the thread.
    thread_ = std::thread([this, onStop = std::move(onStop)] { run(onStop); });
  }

  ~LinuxStopSignalWatcher() override {
    const char byte = 0;
    // A full pipe already wakes the thread; nothing else can fail here.
    (void)!::write(wakeWrite_.get(), &byte, 1);
    thread_.join();
  }

 private:
  void run(const std::function<void()>& onStop) {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR: poll again
      // The wake pipe is checked before the signal, so a watcher being destroyed returns without
      // calling onStop even when a signal is pending too.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        // Only a complete siginfo record counts as a signal; after onStop the thread ends, and
        // later stop signals stay blocked and pending.
        if (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          onStop();
          return;
        }
      }
    }
  }

  UniqueFd signalFd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::thread thread_;
};

}  // namespace

void PrepareProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<StopSignalWatcher> StopSignalWatcher::start(std::function<void()> onStop) {
  const sigset_t set = StopSignals();
  // The signalfd receives these signals only while they stay blocked in every thread.
  UniqueFd signalFd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signalFd) return nullptr;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return nullptr;
  return std::make_unique<LinuxStopSignalWatcher>(std::move(signalFd), UniqueFd(wake[0]),
                                                  UniqueFd(wake[1]), std::move(onStop));
}

}  // namespace platform
