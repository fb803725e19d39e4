// The run modes: the service under the service manager, the foreground process, the stop of a
// running instance, and the common end path.
#include "host/service.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "host/agent.h"
#include "platform/message.h"
#include "platform/resources.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"

namespace host {
namespace {

// Written by the service's thread and by the control handler on the stop-signal thread.
std::atomic<int> currentServiceState{kServiceStopped};
// Makes a change of the state and its report one step, so that the service thread's move to
// running and a stop arriving meanwhile cannot interleave: once stop pending is reported,
// running never follows it.
std::mutex stateReportMutex;
// The "status handle": set once the control handler is in place, for the life of the process.
std::atomic<bool> serviceStatusRegistered{false};
// Whether StartAgent brought the agent up, for the running state's status line.
std::atomic<bool> serviceServing{false};

platform::ServiceState ToPlatformState(int state) {
  switch (state) {
    case kServiceStartPending:
      return platform::ServiceState::startPending;
    case kServiceStopPending:
      return platform::ServiceState::stopPending;
    case kServiceRunning:
      return platform::ServiceState::running;
    default:
      return platform::ServiceState::stopped;
  }
}

std::string StatusText(int state, int exitCode) {
  switch (state) {
    case kServiceStartPending:
      return "Starting";
    case kServiceStopPending:
      return "Stopping";
    case kServiceRunning:
      return serviceServing.load() ? "Running"
                                   : "Running without pages: start-up failed (no server library "
                                     "or no NVKDIAG.EXE in the agent directory)";
    default:
      if (exitCode == 0) return "Stopped";
      return "Stopped: " + platform::SystemErrorText(exitCode);
  }
}

// The start is done: reports running, unless a stop came while the start was pending, which
// stands (the event is signalled, so the service goes on to stop). 0 when the report was refused.
int ReportRunningUnlessStopPending() {
  std::lock_guard<std::mutex> lock(stateReportMutex);
  if (currentServiceState.load() == kServiceStopPending) return 1;
  currentServiceState = kServiceRunning;
  return ReportServiceStatus(kServiceRunning, 0, 0, 0, 0);
}

// Signals the instance event when it is open.
void SignalInstanceEvent() {
  if (agentState.instanceEvent != nullptr) agentState.instanceEvent->signal();
}

}  // namespace

int WinsockPresent() {
  return 1;
}

// ---- Service mode ----------------------------------------------------------------------------

void RunAsService() {
  // systemd starts the program itself and takes the reports of its main process: there is no
  // dispatcher that could refuse to start, so the service's body runs on this thread.
  char name[] = "NvkQdxWebAgent";
  char* arguments[] = {name, nullptr};
  AgentServiceMain(1, arguments);
}

void AgentServiceMain(int /*argumentCount*/, char** /*arguments*/) {
  // The control handler: SIGTERM from the service manager is the stop control.
  std::unique_ptr<platform::StopSignalWatcher> controls =
      platform::StopSignalWatcher::start([] { ServiceControlHandler(kControlStop); });
  if (controls == nullptr) {
    TerminateAgent(0, platform::LastErrorCode());
    return;
  }
  serviceStatusRegistered = true;
  // The handler's thread must be gone before TerminateAgent closes the event it signals.
  auto end = [&controls](int errorCode) {
    controls.reset();
    TerminateAgent(0, errorCode);
  };

  currentServiceState = kServiceStartPending;
  if (ReportServiceStatus(kServiceStartPending, 0, 0, 1, 5000) == 0) {
    end(platform::LastErrorCode());
    return;
  }
  // The service reports running even when start-up failed: it serves nothing then, but still
  // stops cleanly when asked.
  serviceServing = StartAgent() == 1;
  if (ReportRunningUnlessStopPending() == 0) {
    end(platform::LastErrorCode());
    return;
  }
  if (agentState.instanceEvent != nullptr) {
    (void)agentState.instanceEvent->wait(-1);  // without a limit it returns only when signalled
  }
  end(0);
}

void ServiceControlHandler(int control) {
  switch (control) {
    case kControlStop: {
      std::lock_guard<std::mutex> lock(stateReportMutex);
      currentServiceState = kServiceStopPending;
      (void)ReportServiceStatus(kServiceStopPending, 0, 0, 1, 5000);  // a refusal signals too
      SignalInstanceEvent();
      break;
    }
    case kControlShutdown:
      break;
    default: {
      std::lock_guard<std::mutex> lock(stateReportMutex);
      (void)ReportServiceStatus(currentServiceState.load(), 0, 0, 0, 0);
      break;
    }
  }
}

int ReportServiceStatus(int state, int exitCode, int serviceSpecificCode, int /*checkPoint*/,
                        int waitHintMs) {
  // The platform code of a service-specific error is a fixed "see the specific code" value on
  // the original platform; here the specific code itself is the error the service ended with.
  const int errorCode = serviceSpecificCode != 0 ? serviceSpecificCode : exitCode;
  const std::string text = StatusText(state, errorCode);
  platform::ServiceStatus status;
  status.state = ToPlatformState(state);
  status.errorCode = errorCode;
  status.waitHintMs = static_cast<std::uint32_t>(std::max(waitHintMs, 0));
  status.text = text;
  if (platform::ReportServiceManagerStatus(status) == 1) return 1;
  SignalInstanceEvent();
  return 0;
}

int CurrentServiceState() {
  return currentServiceState.load();
}

// ---- Foreground process ----------------------------------------------------------------------

void RunAsBackgroundProcess(std::string_view commandLine) {
  // Surviving the log-off (SIGHUP ignored) was arranged by PrepareProcessSignals at entry.
  if (StartAgent() == 1) (void)RunMessageLoop(commandLine);
  // Also after a failed start: the entry URL published by it must not outlive the process.
  TerminateAgent(0, 0);
}

int RunMessageLoop(std::string_view /*commandLine*/) {
  platform::NamedEvent* event = agentState.instanceEvent.get();
  if (event == nullptr) return 0;
  // The stop signals play the system's end-session message: the signal thread posts it (a flag
  // and a wake-up of the wait) and this thread dispatches it, as a window procedure runs on the
  // thread of its message loop.
  std::atomic<bool> endSessionPosted{false};
  std::unique_ptr<platform::StopSignalWatcher> messages =
      platform::StopSignalWatcher::start([event, &endSessionPosted] {
        endSessionPosted = true;
        event->signal();
      });
  if (messages == nullptr) return 0;
  for (;;) {
    (void)event->wait(-1);
    if (endSessionPosted.exchange(false)) {
      messages.reset();  // its thread has posted and ends; the event may be closed after this
      (void)AgentWindowProc(kEndSessionMessage, 1, 0);
    }
    if (agentState.instanceEvent == nullptr || agentState.instanceEvent->isSignalled()) break;
  }
  return 0;
}

long AgentWindowProc(unsigned message, std::uintptr_t firstParameter,
                     std::uintptr_t secondParameter) {
  if (message == kEndSessionMessage && firstParameter == 1 &&
      (secondParameter & kEndSessionLogOff) == 0) {
    SignalInstanceEvent();
    TerminateAgent(0, 0);
  }
  return 0;
}

// ---- Stopping a running instance -------------------------------------------------------------

void StopRunningInstance() {
  // A process of the unit itself (a stop command run by the unit) must not ask the service
  // manager to stop the unit: the stop job would wait for the very command that waits for it.
  if (NtFamily() && !platform::ProcessBelongsToUnit(kServiceUnit)) {
    switch (platform::StopServiceUnit(kServiceUnit)) {
      case platform::UnitStop::stopped:
      case platform::UnitStop::refused:  // silently, as every failure of the stop
        return;
      case platform::UnitStop::notRunning:
        break;  // the running instance was started by hand: reach it through its event
    }
  }
  // Sending to the running instance's socket both signals its event and wakes its wait.
  SignalInstanceEvent();
}

// ---- End path, error and usage lines ---------------------------------------------------------

void TerminateAgent(int captionId, int errorCode) {
  agentState.instanceEvent.reset();
  (void)StopAgent();  // always 1
  ShowSystemErrorBox(captionId, errorCode);
  // Stopped is reported last: once the service manager has it, it may end the process at once.
  if (serviceStatusRegistered.load()) {
    currentServiceState = kServiceStopped;
    (void)ReportServiceStatus(kServiceStopped, errorCode, 0, 0, 0);  // nothing is left to do
  }
}

void ShowSystemErrorBox(int captionId, int errorCode) {
  if (errorCode == 0) return;
  char caption[256];
  LoadAgentString(static_cast<unsigned>(captionId), caption);
  const std::string text = platform::SystemErrorText(errorCode);
  if (!text.empty()) platform::ShowMessageBox(text, caption);
}

void LoadAgentString(unsigned id, char (&text)[256]) {
  text[0] = '\0';
  std::string_view found;
  if (id > 0xFFFF ||
      platform::FindStringResource(0, id, &found) != platform::ResourceLookup::found) {
    return;
  }
  const std::size_t count = std::min(found.size(), sizeof text - 1);
  std::memcpy(text, found.data(), count);
  text[count] = '\0';
}

bool UsageWanted(std::string_view commandLine) {
  if (commandLine.empty()) return false;
  const bool startAndStop =
      RunModeFromCommandLine(commandLine, StartedBy::user, OtherInstance::none) == kStartAndStop;
  const bool stop = RunModeFromCommandLine(commandLine, StartedBy::user, OtherInstance::running) ==
                    kStopRunningInstance;
  return !startAndStop && !stop;
}

void ShowUsage() {
  std::fputs(
      "usage: nvkqdxag [-d | -s | -c]  (no switch: run the agent; -d: start and stop at once; "
      "-s or -c: stop the running agent; \"/\" may stand for \"-\")\n",
      stderr);
  std::fflush(stderr);
}

}  // namespace host
