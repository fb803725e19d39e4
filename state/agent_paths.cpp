// The agent's directory and exchange-file paths.
#include "state/agent_paths.h"

namespace state {

// The one instance every reader shares; it stays empty until ComposeAgentPaths or a test fills it.
AgentPaths agentPaths;

void ComposeAgentPaths(std::string_view agentDirectory) {
  std::string dir(agentDirectory);
  // The '/' is added only when missing, so "/opt/agent" and "/opt/agent/" both give
  // "/opt/agent/NV_REM.INI", while an empty argument gives "/NV_REM.INI".
  if (dir.empty() || dir.back() != '/') dir += '/';
  agentPaths.agentDirectory = dir;
  agentPaths.remIniPath = dir + "NV_REM.INI";
  agentPaths.rstatIniPath = dir + "NV_RSTAT.INI";
  agentPaths.rerrIniPath = dir + "NV_RERR.INI";
  agentPaths.rtestIniPath = dir + "NV_RTEST.INI";
  agentPaths.webAgentIniPath = dir + "NVKQDXWA.INI";
  agentPaths.agentIniPath = dir + "NVKQDXAG.INI";
  agentPaths.baseLogPath = dir + "BASE.LOG";
  agentPaths.nowLogPath = dir + "NOW.LOG";
}

// Assigning a fresh AgentPaths also empties agentExePath, which ComposeAgentPaths never sets.
void ClearAgentPaths() {
  agentPaths = AgentPaths{};
}

}  // namespace state
