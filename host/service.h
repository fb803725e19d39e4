// The run modes that keep the agent running until it is asked to stop (service under the service
// manager, foreground process started by hand), the stop of a running instance, the common end
// path and the error and usage lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/agent.h"

namespace host {

// The service manager's name of the agent's service.
inline constexpr const char* kServiceUnit = "NvkQdxWebAgent.service";

// Service states as reported: the values of the service status record.
enum ServiceStateCode : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

// Service controls: stop (SIGTERM) and shutdown.
enum ServiceControl : int {
  kControlStop = 1,
  kControlShutdown = 5,
};

// The one window message the agent acts on, and the log-off bit of its second parameter.
inline constexpr unsigned kEndSessionMessage = 22;
inline constexpr std::uint32_t kEndSessionLogOff = 0x80000000u;

// 1: the network stack is always there on Linux.
int WinsockPresent();

// Mode 0 (started by the service manager): AgentServiceMain with the service's reports.
[[nodiscard]] ExitStatus RunAsService();
// The service's body: start pending, StartAgent, running, wait for the stop control,
// TerminateAgent. A failed start never reports running: the end path reports the reason as the
// stopped state's status text and the service ends with a failure, so that the service manager
// shows the truth and its restart rule applies. The arguments are not used.
[[nodiscard]] ExitStatus AgentServiceMain(int argumentCount, char** arguments);
// Stop (SIGTERM) reports stop pending and signals the instance event; shutdown does nothing;
// any other control reports the current state again. Called on the stop-signal thread.
void ServiceControlHandler(int control);
// Reports a state to the service manager. 1 when it was taken (or there is no manager to tell);
// 0 after signalling the instance event when it was refused.
int ReportServiceStatus(int state, int exitCode, int serviceSpecificCode, int checkPoint,
                        int waitHintMs);
// The state last reported (initially stopped).
int CurrentServiceState();

// Mode 1 (started by hand): StartAgent; when it succeeds RunMessageLoop; then TerminateAgent
// (also after a failed start, which may have published the entry URL already). Failure when
// the start failed.
[[nodiscard]] ExitStatus RunAsBackgroundProcess(std::string_view commandLine);
// Waits on the instance event; a stop signal (SIGTERM, SIGINT, SIGPWR: the system really ends)
// becomes an end-session message for AgentWindowProc. Ends when the event is signalled or gone.
// 0, the last message's parameter.
int RunMessageLoop(std::string_view commandLine);
// The end-session message of a real end (not a log-off) signals the instance event and runs
// TerminateAgent. Every other message is ignored. Always 0.
long AgentWindowProc(unsigned message, std::uintptr_t firstParameter,
                     std::uintptr_t secondParameter);

// Mode 3. Started by the service manager: asks it to stop the agent's unit and waits while it
// stops; when the unit does not run (the running instance was started by hand), or when this
// process belongs to the unit itself, signals the running instance's event instead. Started by
// hand: signals the event. A refused stop or an unreachable instance is a failure, with a line
// on standard error.
[[nodiscard]] ExitStatus StopRunningInstance();

// A start that failed before StartAgent could run (no instance event): the reason as one line
// on standard error and, under a service manager, as the status text of the stopped state.
// Always a failure.
[[nodiscard]] ExitStatus ReportFailedStart(std::string_view reason);
// What a command line that selected no run mode gets (SelectRunMode gave kDoNothing): the usage
// line for switches the agent does not know; for a stop switch with no agent to stop, or for a
// start or stop that could not create the instance event, a line saying so and a failure;
// nothing at all for a second copy beside a running agent started by hand, which ends as it
// should. Under a service manager such a second copy is a failed start.
[[nodiscard]] ExitStatus ExplainNothingToDo(std::string_view commandLine);

// The common end path: closes the instance event, StopAgent, the error line, and last (in
// service mode) the stopped report, so that the process cannot end before StopAgent has.
// Every caller passes 0 as the caption id.
void TerminateAgent(int captionId, int errorCode);
// The system's text for a non-zero error code as a line on standard error, captioned with
// string `captionId` (empty for id 0). Nothing for 0 or a code without a text.
void ShowSystemErrorBox(int captionId, int errorCode);
// The agent's own string `id` in the neutral language, at most 255 bytes; empty when missing.
void LoadAgentString(unsigned id, char (&text)[256]);

// True when a non-empty command line carries no switch the agent knows ("-d", "-s", "-c" in
// either form), so that the usage line answers it.
bool UsageWanted(std::string_view commandLine);
// One line of usage on standard error.
void ShowUsage();

// "--help" or "-h", and "--version", asked for by any one argument. They are answered before the
// switch rule sees the command line, to which they would be switches it does not know.
enum class InformationRequest { none, help, version };
InformationRequest RequestedInformation(int argumentCount, const char* const* arguments);
// The synopsis, the switches and the environment variables, on standard output.
void ShowHelp();
// "nvkqdxag" and the version of the build, on standard output.
void ShowVersion();

}  // namespace host
