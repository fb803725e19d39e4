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
#include "nvkqdx_version.h"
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
// Why the service ends without having served, for the stopped state's status line; empty for
// an ordinary stop. Written by the service's thread before its end path reports stopped.
std::mutex endReasonMutex;
std::string endReason;  // guarded by endReasonMutex

void SetEndReason(std::string_view reason) {
  std::lock_guard<std::mutex> lock(endReasonMutex);
  endReason = std::string(reason);
}

std::string EndReason() {
  std::lock_guard<std::mutex> lock(endReasonMutex);
  return endReason;
}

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
      return "Running";
    default:
      if (exitCode != 0) return "Stopped: " + platform::SystemErrorText(exitCode);
      if (const std::string reason = EndReason(); !reason.empty()) return reason;
      return "Stopped";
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

// Signals the instance event when it is open. False when it is not, or the signal could not be
// sent to the process holding it.
bool SignalInstanceEvent() {
  return agentState.instanceEvent != nullptr && agentState.instanceEvent->signal();
}

// The one line of an error of this program.
void ReportError(std::string_view text) {
  platform::ShowMessageBox(text, "nvkqdxag");
}

}  // namespace

int WinsockPresent() {
  return 1;
}

// ---- Service mode ----------------------------------------------------------------------------

ExitStatus RunAsService() {
  // systemd starts the program itself and takes the reports of its main process: there is no
  // dispatcher that could refuse to start, so the service's body runs on this thread.
  char name[] = "NvkQdxWebAgent";
  char* arguments[] = {name, nullptr};
  return AgentServiceMain(1, arguments);
}

ExitStatus AgentServiceMain(int /*argumentCount*/, char** /*arguments*/) {
  SetEndReason("");
  // The control handler: SIGTERM from the service manager is the stop control.
  std::unique_ptr<platform::StopSignalWatcher> controls =
      platform::StopSignalWatcher::start([] { ServiceControlHandler(kControlStop); });
  if (controls == nullptr) {
    TerminateAgent(0, platform::LastErrorCode());
    return kExitFailure;
  }
  serviceStatusRegistered = true;
  // The handler's thread must be gone before TerminateAgent closes the event it signals.
  auto end = [&controls](int errorCode) {
    controls.reset();
    TerminateAgent(0, errorCode);
    return errorCode == 0 ? kExitSuccess : kExitFailure;
  };

  currentServiceState = kServiceStartPending;
  if (ReportServiceStatus(kServiceStartPending, 0, 0, 1, 5000) == 0) {
    return end(platform::LastErrorCode());
  }
  // A service that cannot serve must not report running: the unit would show active while
  // nothing listens, and its restart rule would never apply. StartAgent has said why.
  if (StartAgent() == 0) {
    SetEndReason(agentState.startFailure);
    (void)end(0);  // the reason is reported with the stopped state, not as a system error
    return kExitFailure;
  }
  if (ReportRunningUnlessStopPending() == 0) {
    return end(platform::LastErrorCode());
  }
  if (agentState.instanceEvent != nullptr) {
    (void)agentState.instanceEvent->wait(-1);  // without a limit it returns only when signalled
  }
  return end(0);
}

void ServiceControlHandler(int control) {
  switch (control) {
    case kControlStop: {
      std::lock_guard<std::mutex> lock(stateReportMutex);
      currentServiceState = kServiceStopPending;
      (void)ReportServiceStatus(kServiceStopPending, 0, 0, 1, 5000);  // a refusal signals too
      (void)SignalInstanceEvent();  // this process's own event: nothing can refuse it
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
  (void)SignalInstanceEvent();  // this process's own event: nothing can refuse it
  return 0;
}

int CurrentServiceState() {
  return currentServiceState.load();
}

// ---- Foreground process ----------------------------------------------------------------------

ExitStatus RunAsBackgroundProcess(std::string_view commandLine) {
  // Surviving the log-off (SIGHUP ignored) was arranged by PrepareProcessSignals at entry.
  const bool started = StartAgent() == 1;
  if (started) (void)RunMessageLoop(commandLine);  // 0 in every case
  // Also after a failed start: the entry URL published by it must not outlive the process.
  TerminateAgent(0, 0);
  return started ? kExitSuccess : kExitFailure;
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
    (void)SignalInstanceEvent();  // this process's own event, or none left to signal
    TerminateAgent(0, 0);
  }
  return 0;
}

// ---- Stopping a running instance -------------------------------------------------------------

ExitStatus StopRunningInstance() {
  // A process of the unit itself (a stop command run by the unit) must not ask the service
  // manager to stop the unit: the stop job would wait for the very command that waits for it.
  if (NtFamily() && !platform::ProcessBelongsToUnit(kServiceUnit)) {
    switch (platform::StopServiceUnit(kServiceUnit)) {
      case platform::UnitStop::stopped:
        return kExitSuccess;
      case platform::UnitStop::refused:
        ReportError(std::string("the service manager refused to stop ") + kServiceUnit +
                    " (not permitted? try: sudo systemctl stop " + kServiceUnit + ")");
        return kExitFailure;
      case platform::UnitStop::notRunning:
        break;  // the running instance was started by hand: reach it through its event
    }
  }
  // Sending to the running instance's socket both signals its event and wakes its wait.
  if (SignalInstanceEvent()) return kExitSuccess;
  const int error = agentState.instanceEvent == nullptr ? agentState.instanceEventError
                                                        : platform::LastErrorCode();
  ReportError("cannot reach the running agent of the system directory " +
              SystemDirectoryForMessages() + ": " + platform::SystemErrorText(error));
  return kExitFailure;
}

ExitStatus ReportFailedStart(std::string_view reason) {
  ReportError(reason);
  if (NtFamily()) {
    platform::ServiceStatus status;
    status.state = platform::ServiceState::stopped;
    status.text = reason;
    // Nothing more to do when the service manager does not take it: the exit status tells.
    (void)platform::ReportServiceManagerStatus(status);
  }
  return kExitFailure;
}

ExitStatus ExplainNothingToDo(std::string_view commandLine) {
  if (UsageWanted(commandLine)) {
    ShowUsage();
    return kExitUsage;
  }
  const bool stopSwitch = RunModeFromCommandLine(commandLine, StartedBy::user,
                                                 OtherInstance::running) == kStopRunningInstance;
  const std::string systemDirectory = SystemDirectoryForMessages();
  if (agentState.instanceEvent == nullptr) {
    const std::string error = platform::SystemErrorText(agentState.instanceEventError);
    if (stopSwitch) {
      ReportError("cannot reach a running agent of the system directory " + systemDirectory + ": " +
                  error + " (stop it as root or as its own user, with its NVKQDX_SYSTEM_ROOT)");
      return kExitFailure;
    }
    return ReportFailedStart("cannot use the system directory " + systemDirectory + ": " + error);
  }
  if (stopSwitch) {
    ReportError("no agent is running with the system directory " + systemDirectory +
                " (an agent of another one stops with its NVKQDX_SYSTEM_ROOT set; an installed "
                "service with systemctl stop " +
                kServiceUnit + ")");
    return kExitFailure;
  }
  // Another copy holds the instance event. Started by hand, this copy has nothing to do. Started
  // by the service manager, it would leave the unit without a process that serves it.
  if (commandLine.empty() && NtFamily()) {
    return ReportFailedStart("another agent already runs with the system directory " +
                             systemDirectory);
  }
  return kExitSuccess;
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
      "usage: nvkqdxag [-d | -s | -c | --help | --version]  (no switch: run the agent; -d: start "
      "and stop at once; -s or -c: stop the running agent; \"/\" may stand for \"-\")\n",
      stderr);
  std::fflush(stderr);
}

InformationRequest RequestedInformation(int argumentCount, const char* const* arguments) {
  for (int i = 1; i < argumentCount; ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") return InformationRequest::help;
    if (argument == "--version") return InformationRequest::version;
  }
  return InformationRequest::none;
}

void ShowHelp() {
  std::fputs(
      "usage: nvkqdxag [-d | -s | -c]\n"
      "       nvkqdxag --help | --version\n"
      "\n"
      "The remote hardware-diagnostics agent: serves the diagnostics pages at\n"
      "http://<NVKQDX_LISTEN>/QDX?LC (\"/\" leads there) and runs NVKDIAG.EXE from its agent\n"
      "directory. Started by systemd it is the service NvkQdxWebAgent (Type=notify).\n"
      "\n"
      "  (no switch)  run the agent in the foreground until SIGTERM, SIGINT or -s\n"
      "  -d           start and stop at once: checks that the agent can start\n"
      "  -s, -c       stop the running agent of the same system directory\n"
      "  -h, --help   this text\n"
      "  --version    the version of this build\n"
      "A switch may begin with \"/\" instead of \"-\"; the first letter after it counts.\n"
      "\n"
      "Environment:\n"
      "  NVKQDX_SYSTEM_ROOT    system directory: registry.ini (its App Paths entry names the\n"
      "                        agent directory), windows/, run/, tls/ (default /var/lib/nvkqdx)\n"
      "  NVKQDX_LISTEN         host:port to listen on, [v6]:port for IPv6, :port for every\n"
      "                        address (default 127.0.0.1:8080)\n"
      "  NVKQDX_TLS_CERT, NVKQDX_TLS_KEY\n"
      "                        PEM certificate (with its chain) and key: HTTPS only\n"
      "  NVKQDX_ALLOWED_HOSTS  further host names the pages may be reached by, comma-separated\n"
      "  NVKQDX_ALLOW_NO_PASSWORD\n"
      "                        1: listen beyond loopback without a setup password\n"
      "  NVKQDX_MAX_CONNECTIONS_PER_ADDRESS\n"
      "                        connections one client address may hold, 1 to 1000 (default 16)\n"
      "  NVKQDX_WINDOW_SCOPE   agent: only a diagnostics program of this agent directory\n"
      "                        refuses a launch\n"
      "\n"
      "The agent directory is the App Paths entry's Path in registry.ini, else the directory of\n"
      "this program. Messages go to standard error (the journal under systemd).\n"
      "Exit status: 0 done, 1 the agent could not start or stop (the last line says why),\n"
      "2 a switch it does not know.\n",
      stdout);
  std::fflush(stdout);
}

void ShowVersion() {
  std::printf("nvkqdxag %s\n", nvkqdx::kVersionDescription);
  std::fflush(stdout);
}

}  // namespace host
