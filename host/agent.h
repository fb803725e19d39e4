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

// The process's exit status: the run ended as asked, something could not be done (a line on
// standard error says what), or the command line was not understood.
enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,
  kExitUsage = 2,
};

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
  // Why the instance event could not be created (an error number), 0 when it was.
  int instanceEventError = 0;
  // Set by a StartAgent that brought the server up, cleared by the StopAgent that stops it.
  bool serving = false;
  // Why the last StartAgent gave 0, as it was reported on standard error (without the program's
  // name); empty after a start that succeeded.
  std::string startFailure;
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

// The system directory for messages ("/" rather than the empty text of the root).
std::string SystemDirectoryForMessages();

// Empties the paths, the start-up records and the shared-object pointers.
void ClearAgentGlobals();
// True when the service manager started the process (NOTIFY_SOCKET or INVOCATION_ID set).
bool NtFamily();
// Creates the named event (kept in agentState.instanceEvent, or the error that prevented it in
// agentState.instanceEventError) and picks the run mode.
int SelectRunMode(std::string_view commandLine);
// Whether the service manager started the process (the service path) or a user did.
enum class StartedBy { serviceManager, user };
// Whether another instance holds the instance event.
enum class OtherInstance { none, running };
// The switch rule alone: the first "/", else the first "-", and the letter after it.
int RunModeFromCommandLine(std::string_view commandLine, StartedBy startedBy,
                           OtherInstance otherInstance);

// 1 when the agent serves its pages, after one line on standard error with the listen URL (as
// bound), the agent directory and the system directory. 0 when it cannot: the server library is
// unusable, NVKDIAG.EXE is not in the agent directory, the agent or system directory cannot be
// written, NVKQDX_LISTEN cannot be read, the exposure settings refuse, the server cannot listen
// or the pages cannot be registered; then one line on standard error names the cause and the
// value, and agentState.startFailure holds it. The entry URL may have been published already.
int StartAgent();
// Always 1; may be called when nothing was started, and twice. Stopping a server that StartAgent
// brought up writes one line on standard error.
int StopAgent();
// Mode 2: start, stop, then signal the instance event. Failure when the start failed.
[[nodiscard]] ExitStatus RunStartStop();
// Unloads and deletes the system-management library and releases the comparison.
void ReleaseSharedObjects();

// The description snippet as registered (at most 2047 bytes).
std::string BuildDescriptionSnippet();

// Tests replace the server library with a table of their own; null restores the built-in one.
using ServerLibraryLoader = int (*)(platform::ServerLibrary* library);
void SetServerLibraryLoaderForTesting(ServerLibraryLoader loader);

}  // namespace host
