// The run modes that keep the agent running until it is asked to stop, the stop of a running
// instance, and the common end path.
#pragma once

#include <string_view>

namespace host {

// 1: the network stack is always there on Linux.
int WinsockPresent();
// Mode 0 (started by the service manager): start, wait for the stop request, end.
void RunAsService();
// Mode 1 (started by hand): start; when that succeeds wait for the stop request; end.
void RunAsBackgroundProcess(std::string_view commandLine);
// Mode 3: signals the running instance's event (opened by SelectRunMode).
void StopRunningInstance();
// The common end path: closes the instance event, StopAgent, and reports a non-zero error code.
// Every caller passes 0 as the caption id.
void TerminateAgent(int captionId, int errorCode);
// Waits until the instance event is signalled; a stop signal (SIGTERM, SIGINT, SIGPWR) signals
// it. Returns at once when there is no event.
void WaitForStopRequest();

}  // namespace host
