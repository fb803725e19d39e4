// The run modes: start the agent, wait for the instance event or a stop signal, stop the agent.
#include "host/service.h"

#include <string>

#include "host/agent.h"
#include "platform/message.h"
#include "platform/stop_signals.h"

namespace host {

int WinsockPresent() {
  return 1;
}

void WaitForStopRequest() {
  platform::NamedEvent* event = agentState.instanceEvent.get();
  if (event == nullptr) return;
  // The watcher's thread only signals the event; it ends before the event can be closed.
  auto watcher = platform::StopSignalWatcher::start([event] { event->signal(); });
  (void)event->wait(-1);  // without a time limit it returns only when signalled
}

void RunAsService() {
  // The service reports running even when start-up failed: it then serves nothing but still
  // stops cleanly when asked.
  (void)StartAgent();
  WaitForStopRequest();
  TerminateAgent(0, 0);
}

void RunAsBackgroundProcess(std::string_view /*commandLine*/) {
  if (StartAgent() == 1) WaitForStopRequest();
  // Also after a failed start: the entry URL published by it must not outlive the process.
  TerminateAgent(0, 0);
}

void StopRunningInstance() {
  if (agentState.instanceEvent != nullptr) agentState.instanceEvent->signal();
}

void TerminateAgent(int /*captionId*/, int errorCode) {
  agentState.instanceEvent.reset();
  (void)StopAgent();  // always 1
  if (errorCode != 0) {
    const std::string text = platform::SystemErrorText(errorCode);
    // Caption id 0 names no string, so the caption is empty.
    if (!text.empty()) platform::ShowMessageBox(text, "");
  }
}

}  // namespace host
