// The agent's directory and the paths of every file it exchanges, fixed at start-up.
#pragma once

#include <string>
#include <string_view>

namespace state {

// Written by StartAgent (and by tests) before any request arrives; read-only afterwards.
struct AgentPaths {
  std::string agentExePath;     // App Paths "Path" + "/NVKQDXAG.EXE"; empty without the key
  std::string agentDirectory;   // ends in '/'
  std::string remIniPath;       // NV_REM.INI
  std::string rstatIniPath;     // NV_RSTAT.INI
  std::string rerrIniPath;      // NV_RERR.INI
  std::string rtestIniPath;     // NV_RTEST.INI
  std::string webAgentIniPath;  // NVKQDXWA.INI
  std::string agentIniPath;     // NVKQDXAG.INI
  std::string baseLogPath;      // BASE.LOG
  std::string nowLogPath;       // NOW.LOG
};

extern AgentPaths agentPaths;

// Sets agentDirectory (a '/' is added when missing) and composes the eight file paths from it.
void ComposeAgentPaths(std::string_view agentDirectory);
// Empties every path.
void ClearAgentPaths();

}  // namespace state
