// Start-up and shut-down of the agent: the run-mode choice, the HTTP server with the web
// extension's registration records, the published entry URL, and the release of shared objects.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "platform/instance.h"

namespace host {

inline constexpr const char* kInstanceEventName = "NvkQdxWebAgent";
inline constexpr const char* kAgentKey =
    "HKEY_LOCAL_MACHINE\\Software\\Norvak\\Norvak Web Snapin\\NvkQdxWebAgent";
inline constexpr const char* kAppPathsKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App "
    "Paths\\NVKQDXAG.EXE";
inline constexpr const char* kEntryUrl = "/QDX?LC";

enum RunMode : int {
  kRunAsService = 0,
  kRunInBackground = 1,
  kStartAndStop = 2,
  kStopRunningInstance = 3,
  kDoNothing = 4,
};

// Start-up state, owned by this module for the life of the process. Written by the agent's own
// thread only: by StartAgent before the extension is registered and by StopAgent after the
// server has stopped, so no request thread ever sees it change.
struct AgentState {
  platform::ServerLibrary serverLibrary{};
  bool serverLibraryLoaded = false;
  platform::ServerHandle serverHandle = 0;
  platform::ServerStartupRecord startupRecord{};
  platform::ExtensionRecord extensionRecord{};
  std::unique_ptr<platform::NamedEvent> instanceEvent;
};

extern AgentState agentState;
// The extension's description snippet under the language tags "ENG" and "JPN".
extern char descriptionTextEng[2048];
extern char descriptionTextJpn[2048];

// The registration lists, each ending in an all-zero entry. Entry sizes are those of the native
// records (pointers are 64 bits wide here), which is what the server layer reads.
extern const platform::DescriptionEntry descriptionEntries[3];
extern const platform::PermissionEntry permissionEntries[7];
extern const platform::PermissionEntry statusEntries[4];

// Empties the paths, the start-up records and the shared-object pointers.
void ClearAgentGlobals();
// True when the service manager started the process (NOTIFY_SOCKET or INVOCATION_ID set).
bool NtFamily();
// Creates the named event (kept in agentState.instanceEvent) and picks the run mode.
int SelectRunMode(std::string_view commandLine);
// Whether the service manager started the process (the service path) or a user did.
enum class StartedBy { serviceManager, user };
// Whether another instance holds the instance event.
enum class OtherInstance { none, running };
// The switch rule alone: the first "/", else the first "-", and the letter after it.
int RunModeFromCommandLine(std::string_view commandLine, StartedBy startedBy,
                           OtherInstance otherInstance);

// 1 when the agent is up as far as it can be brought (also when the server refused to start);
// 0 when the server library is unusable or NVKDIAG.EXE is not beside the agent.
int StartAgent();
// Always 1; may be called when nothing was started, and twice.
int StopAgent();
// Mode 2: start, stop, then signal the instance event.
void RunStartStop();
// Unloads and deletes the system-management library and releases the comparison.
void ReleaseSharedObjects();

// The description snippet as registered (at most 2047 bytes).
std::string BuildDescriptionSnippet();

// Tests replace the server library with a table of their own; null restores the built-in one.
using ServerLibraryLoader = int (*)(platform::ServerLibrary* library);
void SetServerLibraryLoaderForTesting(ServerLibraryLoader loader);

}  // namespace host
