// Run-mode choice, StartAgent and StopAgent: paths, the published entry URL, the HTTP server and
// the web extension's registration.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "api/api.h"
#include "host/agent.h"
#include "host/exposure.h"
#include "pages/compare_pages.h"
#include "platform/files.h"
#include "platform/message.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "state/agent_paths.h"
#include "state/exchange_names.h"
#include "state/request_state.h"
#include "state/string_ids.h"
#include "state/strings.h"
#include "web/dispatcher.h"

namespace host {

AgentState agentState;
char descriptionTextEng[2048];
char descriptionTextJpn[2048];

namespace {

ServerLibraryLoader serverLibraryLoader = &platform::LoadServerLibrary;

// What the server speaks, for the start-up line: "https" once TLS is on.
std::string serverScheme = "http";

constexpr std::uint32_t kDescriptionEntrySize = sizeof(platform::DescriptionEntry);
constexpr std::uint32_t kPermissionEntrySize = sizeof(platform::PermissionEntry);

using LocalizedNames = std::array<platform::DescriptionEntry, 3>;

// The localized names of one item: ENG, JPN and the terminator.
constexpr LocalizedNames Localized(const char* eng, const char* jpn) {
  return {{{kDescriptionEntrySize, "ENG", eng},
           {kDescriptionEntrySize, "JPN", jpn},
           {0, nullptr, nullptr}}};
}

constexpr LocalizedNames viewDirectoryNames = Localized("View Directory", "View Directory (JPN)");
constexpr LocalizedNames readFileNames = Localized("Read File", "Read File (JPN)");
constexpr LocalizedNames editFileNames = Localized("Edit File", "Edit File (JPN)");
constexpr LocalizedNames createFileNames = Localized("Create File", "Create File (JPN)");
constexpr LocalizedNames deleteFileNames = Localized("Delete File", "Delete File (JPN)");
constexpr LocalizedNames manageDirectoryNames =
    Localized("Manage Directory", "Manage Directory (JPN)");
constexpr LocalizedNames softwareStatusNames =
    Localized("Software Status", "Software Status (JPN)");
constexpr LocalizedNames driverStatusNames = Localized("Driver Status", "Driver Status (JPN)");
constexpr LocalizedNames diskStatusNames = Localized("Disk Status", "Disk Status (JPN)");

// Appends a string of the page tables (neutral language at start-up).
void AppendPageString(std::string& text, unsigned id) {
  char buffer[512];
  state::LoadPageString(id, buffer, sizeof buffer);
  text += buffer;
}

// Copies a text into a fixed NUL-terminated field, cut to fit.
template <std::size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  const std::size_t count = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// NVKQDX_LISTEN as the server reads it: empty means the default.
std::string ListenSettingText() {
  const char* listen = std::getenv("NVKQDX_LISTEN");
  return listen != nullptr && *listen != '\0' ? std::string(listen) : std::string("127.0.0.1:8080");
}

// Records why the start failed and says it in one line; gives StartAgent's failure result.
int FailStart(std::string reason) {
  agentState.startFailure = std::move(reason);
  platform::ShowMessageBox(agentState.startFailure, "nvkqdxag");
  return 0;
}

// Where the agent directory came from, for the message about a missing diagnostics program.
std::string AgentDirectorySource(bool fromAppPaths) {
  if (fromAppPaths) return "the App Paths entry in " + platform::RegistryFilePath();
  return "the directory of the agent's program; " + platform::RegistryFilePath() +
         " has no App Paths entry";
}

// The server's refusal in words. Its codes are error numbers, and a few of its own.
std::string ServerStartError(int code) {
  switch (code) {
    case EPROTONOSUPPORT:
      return "this libmicrohttpd cannot speak TLS";
    case EPROTO:
      return "the TLS certificate or key was not accepted";
    case EIO:
      return "the HTTP server library did not start";
    case EADDRNOTAVAIL:
      return platform::SystemErrorText(code) + " (no address of this machine)";
    default:
      return platform::SystemErrorText(code);
  }
}

// 0, or the error of the server library's registration call.
int RegisterExtension(const char* drive, const char* directory) {
  platform::ServerLibrary& library = agentState.serverLibrary;
  platform::ExtensionRecord& record = agentState.extensionRecord;
  record = platform::ExtensionRecord{};
  record.recordSize = sizeof(platform::ExtensionRecord);
  std::snprintf(record.urlRoot, sizeof record.urlRoot, "/%s", "QDX");
  library.OSMakePath(record.pageDirectory, sizeof record.pageDirectory, drive, directory,
                     "HTML/QDX", nullptr);
  record.descriptionCount = 3;
  record.descriptions = descriptionEntries;
  record.permissionCount = 7;
  record.permissions = permissionEntries;
  record.statusCount = 4;
  record.statuses = statusEntries;
  record.versionCallback = &web::ReportExtensionVersion;
  record.requestEntry = &web::HandleExtensionRequest;
  record.terminationCallback = &web::ReleaseExtension;
  // The stack size is advice that the server may ignore; without the extension, though, the
  // agent would serve nothing but 404s, which is no start.
  (void)library.VOXASetIsapiStackSize(agentState.serverHandle, 16384);
  return library.VOXARegisterIsapiExtension(agentState.serverHandle, &record);
}

// The start-up line. Tests, the browser suite and the benchmarks take the port from it (the
// listen port may be 0); administrators see in it where the agent reads and writes.
void ReportListening(const std::string& agentDirectory) {
  const platform::ServerHandle handle = agentState.serverHandle;
  std::string host = platform::ServerListeningHost(handle);
  if (host.empty()) host = "?";  // a fake server library in tests binds nothing
  platform::ShowMessageBox("listening on " + serverScheme + "://" + host + ":" +
                               std::to_string(platform::ServerListeningPort(handle)) + kEntryUrl +
                               " (agent directory " + agentDirectory + ", system directory " +
                               SystemDirectoryForMessages() + ")",
                           "nvkqdxag");
}

}  // namespace

const platform::DescriptionEntry descriptionEntries[3] = {
    {kDescriptionEntrySize, "ENG", descriptionTextEng},
    {kDescriptionEntrySize, "JPN", descriptionTextJpn},
    {0, nullptr, nullptr},
};

const platform::PermissionEntry permissionEntries[7] = {
    {kPermissionEntrySize, "ViewDirectory", 3, viewDirectoryNames.data(), 1, 0},
    {kPermissionEntrySize, "ReadFile", 3, readFileNames.data(), 1, 0},
    {kPermissionEntrySize, "EditFile", 3, editFileNames.data(), 2, 2},
    {kPermissionEntrySize, "CreateFile", 3, createFileNames.data(), 0, 3},
    {kPermissionEntrySize, "DeleteFile", 3, deleteFileNames.data(), 0, 4},
    {kPermissionEntrySize, "ManageDirectory", 3, manageDirectoryNames.data(), 4, 4},
    {0, nullptr, 0, nullptr, 0, 0},
};

const platform::PermissionEntry statusEntries[4] = {
    {kPermissionEntrySize, "SoftwareStatus", 3, softwareStatusNames.data(), 2, 0},
    {kPermissionEntrySize, "DriverStatus", 3, driverStatusNames.data(), 2, 0},
    {kPermissionEntrySize, "DiskStatus", 3, diskStatusNames.data(), 2, 0},
    {0, nullptr, 0, nullptr, 0, 0},
};

std::string SystemDirectoryForMessages() {
  const std::string root = platform::SystemRoot();
  return root.empty() ? std::string("/") : root;
}

void SetServerLibraryLoaderForTesting(ServerLibraryLoader loader) {
  serverLibraryLoader = loader != nullptr ? loader : &platform::LoadServerLibrary;
}

void ClearAgentGlobals() {
  state::ClearAgentPaths();
  agentState.serverLibrary = platform::ServerLibrary{};
  agentState.serverLibraryLoaded = false;
  agentState.serverHandle = 0;
  agentState.startupRecord = platform::ServerStartupRecord{};
  agentState.extensionRecord = platform::ExtensionRecord{};
  agentState.instanceEvent.reset();
  agentState.instanceEventError = 0;
  agentState.serving = false;
  agentState.startFailure.clear();
  std::memset(descriptionTextEng, 0, sizeof descriptionTextEng);
  std::memset(descriptionTextJpn, 0, sizeof descriptionTextJpn);
  web::ReleaseManagementLibrary();
  pages::ReleaseComparison();  // nothing to free yet at process start: clears the section list
}

bool NtFamily() {
  for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunModeFromCommandLine(std::string_view commandLine, StartedBy startedBy,
                           OtherInstance otherInstance) {
  const bool ntFamily = startedBy == StartedBy::serviceManager;
  const bool anotherInstance = otherInstance == OtherInstance::running;
  int mode = kDoNothing;
  if (commandLine.empty()) {
    mode = ntFamily ? kRunAsService : kRunInBackground;
  } else {
    std::size_t at = commandLine.find('/');
    if (at == std::string_view::npos) at = commandLine.find('-');
    const char letter =
        at != std::string_view::npos && at + 1 < commandLine.size() ? commandLine[at + 1] : '\0';
    switch (letter) {
      case 'd':
      case 'D':
        mode = kStartAndStop;
        break;
      case 'c':
      case 'C':
      case 's':
      case 'S':
        mode = anotherInstance ? kStopRunningInstance : kDoNothing;
        break;
      default:
        mode = kDoNothing;
    }
  }
  if (anotherInstance && mode != kStopRunningInstance) mode = kDoNothing;
  return mode;
}

int SelectRunMode(std::string_view commandLine) {
  const bool ntFamily = NtFamily();
  platform::NamedEvent::Origin origin = platform::NamedEvent::Origin::created;
  agentState.instanceEvent = platform::NamedEvent::create(kInstanceEventName, &origin);
  agentState.instanceEventError =
      agentState.instanceEvent == nullptr ? platform::LastErrorCode() : 0;
  bool anotherInstance = false;
  if (agentState.instanceEvent == nullptr) {
    if (!ntFamily) return kDoNothing;
    anotherInstance = true;
  } else {
    anotherInstance = origin == platform::NamedEvent::Origin::alreadyExists;
  }
  return RunModeFromCommandLine(commandLine, ntFamily ? StartedBy::serviceManager : StartedBy::user,
                                anotherInstance ? OtherInstance::running : OtherInstance::none);
}

std::string BuildDescriptionSnippet() {
  std::string text;
  text += "<TABLE><TR><TD><A HREF=/QDX>";
  text += "<img src=/QDX/nvkdiag.GIF alt=\\\"";
  AppendPageString(text, state::kStringAgentTitle);
  text += ' ';
  AppendPageString(text, state::kStringAgentVersion);
  text += "\\\" border=0>";
  text += "</A></TD><TD><table border=0><TR><td valign=bottom></TD></TR><TR>";
  // The snippet goes through no emit function, so its percent sign is a single one.
  text += "<td valign=top width=95%><FONT FACE=ARIAL SIZE=2>";
  AppendPageString(text, state::kStringAgentTitle);
  text += ' ';
  AppendPageString(text, state::kStringAgentDescription);
  text += "</TD></TR></TABLE></TD></TR></TABLE>";
  if (text.size() > sizeof descriptionTextEng - 1) text.resize(sizeof descriptionTextEng - 1);
  return text;
}

int StartAgent() {
  agentState.startFailure.clear();
  platform::ServerLibrary& library = agentState.serverLibrary;
  agentState.serverLibraryLoaded = true;
  if (serverLibraryLoader(&library) == 0) {
    char text[512];
    state::LoadNeutralString(state::kStringServerStartupFailure, text, sizeof text);
    platform::ShowMessageBox(text, text);
    agentState.startFailure = text;
    return 0;
  }

  state::AgentPaths& paths = state::agentPaths;
  std::string appPath;
  switch (platform::RegistryQueryValue(kAppPathsKey, "Path", &appPath)) {
    case platform::RegistryStatus::ok:
      paths.agentExePath = appPath + "/NVKQDXAG.EXE";
      break;
    case platform::RegistryStatus::valueMissing:
      paths.agentExePath = "/NVKQDXAG.EXE";
      break;
    case platform::RegistryStatus::keyMissing:
      paths.agentExePath.clear();
      break;
  }

  // Without the key there is nothing to publish to, and start-up goes on all the same.
  (void)platform::RegistrySetValue(kAgentKey, "URL", kEntryUrl);

  // Without App Paths the agent's own executable tells where it lives.
  const bool fromAppPaths = !paths.agentExePath.empty();
  const std::string exePath = fromAppPaths ? paths.agentExePath : platform::OwnExecutablePath();
  const std::string absolute = platform::AbsolutePath(exePath);
  if (absolute.empty() || absolute.size() > 259) {
    return FailStart("cannot take the agent directory from \"" + exePath + "\" (" +
                     AgentDirectorySource(fromAppPaths) +
                     "): not a path of at most 259 characters");
  }
  char drive[256] = {};
  char directory[256] = {};
  char fileName[256] = {};
  library.OSSplitPath(absolute.c_str(), drive, sizeof drive, directory, sizeof directory, fileName,
                      sizeof fileName, nullptr, 0);
  const std::string agentDirectory = std::string(drive) + directory;

  if (agentDirectory.empty() ||
      !platform::FileExists(agentDirectory + state::kDiagnosticsProgramName)) {
    return FailStart(std::string("no ") + state::kDiagnosticsProgramName +
                     " in the agent directory " +
                     (agentDirectory.empty() ? "\"\"" : agentDirectory) + " (from " +
                     AgentDirectorySource(fromAppPaths) + ")");
  }

  state::ComposeAgentPaths(agentDirectory);

  // Every run writes its exchange files, logs and difference files in the agent directory, and
  // the registry and the instance lock live in the system directory: a start that could not
  // write there would fail later, request by request, where nobody reads the reason.
  if (const int error = platform::DirectoryWriteError(agentDirectory); error != 0) {
    return FailStart("cannot write in the agent directory " + agentDirectory + ": " +
                     platform::SystemErrorText(error));
  }
  const std::string systemDirectory = SystemDirectoryForMessages();
  if (const int error = platform::DirectoryWriteError(systemDirectory); error != 0) {
    return FailStart("cannot write in the system directory " + systemDirectory + ": " +
                     platform::SystemErrorText(error));
  }

  const std::string listenText = ListenSettingText();
  platform::ListenSetting listen;
  if (!platform::ParseListenSetting(listenText, &listen)) {
    return FailStart("NVKQDX_LISTEN=\"" + listenText +
                     "\" is not host:port with a port from 0 to 65535 (for example "
                     "127.0.0.1:8080, [::1]:8080, or :8080 for every address)");
  }

  Exposure exposure;
  std::string refusal;
  if (!PrepareExposure(&exposure, &refusal)) return FailStart(refusal);
  serverScheme = exposure.scheme;

  platform::ServerStartupRecord& startup = agentState.startupRecord;
  startup = platform::ServerStartupRecord{};
  startup.recordSize = sizeof(platform::ServerStartupRecord);
  startup.mode = 2;
  std::snprintf(startup.name, sizeof startup.name, "Norvak.Tarvos.NvkElm.isapiName.%s", "QDX");
  library.OSMakePath(startup.documentDirectory, sizeof startup.documentDirectory, drive, directory,
                     "html", nullptr);

  const std::string snippet = BuildDescriptionSnippet();
  CopyField(descriptionTextEng, snippet);
  CopyField(descriptionTextJpn, snippet);

  library.VOXABlockUnload();
  agentState.serverHandle = 0;
  const int serverError = library.VOXAStartupHTTPServer(&startup, &agentState.serverHandle);
  if (serverError != 0 || agentState.serverHandle == 0) {
    // Whatever the refusing library left there names no running server to shut down later.
    agentState.serverHandle = 0;
    return FailStart("cannot listen on " + listenText + ": " +
                     (serverError != 0 ? ServerStartError(serverError)
                                       : std::string("the server library gave no server")));
  }
  if (const int error = RegisterExtension(drive, directory); error != 0) {
    return FailStart(std::string("cannot register the pages under /QDX: ") +
                     ServerStartError(error));
  }
  // Beside the pages: the JSON API and the metrics. Without them the pages still serve, so the
  // agent goes on, but says so.
  if (const int error = api::RegisterApi(agentState.serverHandle); error != 0) {
    platform::ShowMessageBox("cannot serve /api/v1/ and /metrics: " + ServerStartError(error) +
                                 "; the pages are served all the same",
                             "nvkqdxag");
  }
  // A browser pointed at the bare address finds the entry page. Without the redirect "/" stays
  // a 404, which serves as well, so a refusal is no reason to stop.
  (void)platform::SetServerRootRedirect(agentState.serverHandle, kEntryUrl);

  // Any diagnostics program running on the machine refuses a launch, whichever directory it
  // runs from; NVKQDX_WINDOW_SCOPE=agent narrows that to programs of this agent directory, for
  // agents that run side by side on purpose (tests).
  const char* scope = std::getenv("NVKQDX_WINDOW_SCOPE");
  if (scope != nullptr && std::string_view(scope) == "agent") {
    platform::SetWindowDesktop(agentDirectory);
  }
  if (!platform::FindWindowWithClassContaining(state::kDiagnosticsWindowClass)) {
    const std::string handshake = agentDirectory + state::kHandshakeFileName;
    // A failed write leaves the launch flag as it was; the launch copes with either value.
    (void)platform::WritePrivateProfileStringA(state::kHandshakeSection, "QDXStart", "0",
                                               handshake.c_str());
  }
  agentState.serving = true;
  ReportListening(agentDirectory);
  return 1;
}

int StopAgent() {
  // Withdrawing the URL can only fail with the registry file; nothing else to do about it.
  (void)platform::RegistrySetValue(kAgentKey, "URL", "");

  if (agentState.serverLibraryLoaded) {
    platform::ServerLibrary& library = agentState.serverLibrary;
    if (agentState.serverHandle != 0 && library.VOXAShutdownHTTPServer != nullptr) {
      (void)library.VOXAShutdownHTTPServer(agentState.serverHandle);  // it stops or is gone
    }
    agentState.serverHandle = 0;
    if (agentState.serving) platform::ShowMessageBox("stopped", "nvkqdxag");
    agentState.serving = false;
    if (library.VOXAAllowUnload != nullptr) library.VOXAAllowUnload();
    library = platform::ServerLibrary{};
    agentState.serverLibraryLoaded = false;
  }

  ReleaseSharedObjects();
  return 1;
}

void ReleaseSharedObjects() {
  // The server has stopped (StopAgent) before this runs, so no request uses these any more;
  // the page lock only makes that visible to the checkers. The comparison takes it from here.
  state::PageLockScope pageLock;
  web::ReleaseManagementLibrary();
  pages::ReleaseComparison();
}

ExitStatus RunStartStop() {
  // StopAgent also after a failed start, which may already have published the entry URL.
  const int started = StartAgent();
  (void)StopAgent();  // always 1
  // The event is this process's own: signalling it cannot fail.
  if (agentState.instanceEvent != nullptr) (void)agentState.instanceEvent->signal();
  return started == 1 ? kExitSuccess : kExitFailure;
}

}  // namespace host
