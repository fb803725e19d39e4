// The agent's process entry: picks the run mode from the platform and the command line.
#include <string>

#include "host/agent.h"
#include "host/service.h"
#include "platform/files.h"
#include "platform/stop_signals.h"

namespace {

host::ExitStatus RunMode(int mode, const std::string& commandLine) {
  switch (mode) {
    case host::kRunAsService:
      return host::WinsockPresent() ? host::RunAsService() : host::kExitFailure;
    case host::kRunInBackground:
      return host::WinsockPresent() ? host::RunAsBackgroundProcess(commandLine)
                                    : host::kExitFailure;
    case host::kStartAndStop:
      return host::RunStartStop();
    case host::kStopRunningInstance:
      return host::StopRunningInstance();
    default:
      return host::ExplainNothingToDo(commandLine);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by administrators and scripts of every system; to the switch rule below they would be
  // switches it does not know.
  switch (host::RequestedInformation(argc, argv)) {
    case host::InformationRequest::help:
      host::ShowHelp();
      return host::kExitSuccess;
    case host::InformationRequest::version:
      host::ShowVersion();
      return host::kExitSuccess;
    case host::InformationRequest::none:
      break;
  }

  // Before any thread exists, so that only the stop watcher receives the stop signals.
  platform::PrepareProcessSignals();
  // Exchange files hold serial numbers and the configuration record: whoever started the agent,
  // what it writes is its owner's alone.
  platform::MakeNewFilesPrivate();

  // The switches as one command line without the program name, as the rule expects it.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }

  host::ClearAgentGlobals();
  const host::ExitStatus status = RunMode(host::SelectRunMode(commandLine), commandLine);
  host::agentState.instanceEvent.reset();
  return status;
}
