// The agent's process entry: picks the run mode from the platform and the command line.
#include <string>

#include "host/agent.h"
#include "host/service.h"
#include "platform/files.h"
#include "platform/stop_signals.h"

int main(int argc, char** argv) {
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
  switch (host::SelectRunMode(commandLine)) {
    case host::kRunAsService:
      if (host::WinsockPresent()) host::RunAsService();
      break;
    case host::kRunInBackground:
      if (host::WinsockPresent()) host::RunAsBackgroundProcess(commandLine);
      break;
    case host::kStartAndStop:
      host::RunStartStop();
      break;
    case host::kStopRunningInstance:
      host::StopRunningInstance();
      break;
    default:
      // Nothing to do; a switch the agent does not know (such as "--help") gets the usage line.
      if (host::UsageWanted(commandLine)) host::ShowUsage();
      break;
  }
  host::agentState.instanceEvent.reset();
  return 0;
}
