// Launching the diagnostics program and supervising its run through the profile-file handshake.
#include "diag/launch.h"

#include <chrono>
#include <string>

#include "diag/catalog.h"
#include "diag/decimal.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/exchange_names.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/strings.h"

namespace diag {

namespace {

using state::kHandshakeSection;
using state::runState;

// Named without a directory, so both live in the Windows directory.
constexpr const char* kProgramSettingsFile = "Nvkdiag.ini";
constexpr const char* kWindowsAgentFile = "NVKQDXWA.INI";

constexpr const char* kRequestSection = "Remote Tests";

constexpr int kLaunchAttempts = 2;
constexpr int kPollsPerAttempt = 30;
constexpr std::uint32_t kPollIntervalMs = 1000;
// The handshake keys are read into 256 bytes, the status and settings values into 512.
constexpr std::uint32_t kHandshakeValueSize = 256;
constexpr std::uint32_t kValueSize = 512;
constexpr std::size_t kSavedLoadDLLimit = 29;

const std::string& Dir() {
  return state::agentPaths.agentDirectory;
}
std::string HandshakePath() {
  return Dir() + state::kHandshakeFileName;
}

std::string ReadHandshake(const char* key) {
  return platform::ReadProfileString(kHandshakeSection, key, HandshakePath(), kHandshakeValueSize);
}

void WriteHandshake(const char* key, const std::string& value) {
  // A failed handshake write leaves nothing to undo; the poll reads the file as it stands.
  (void)platform::WriteProfileString(kHandshakeSection, key, value, HandshakePath());
}

// Writes one key of the request and, right after it, the agent's own copy read by the result
// pages.
void WriteRequestKey(const std::string& key, const std::string& value) {
  (void)platform::WriteProfileString(kRequestSection, key, value, state::agentPaths.rtestIniPath);
  (void)platform::WriteProfileString(kRequestSection, key, value,
                                     state::agentPaths.webAgentIniPath);
}

std::string ManifestPath() {
  return Dir() + "nvkdiag.exe.manifest";
}
std::string MovedManifestPath() {
  return Dir() + "nvkdiag.exe.man";
}

std::string CommandLine(bool inspect) {
  std::string command = Dir() + state::kDiagnosticsProgramName;
  if (inspect) {
    command += " -s -f" + Dir() + "Now.Log ";
  } else {
    command += " -s -rnv_rtest.ini ";
  }
  command += state::languageState.languageArgument;
  return command;
}

// The status file shows loading progress once the program has started working.
bool ProgressShown() {
  const std::string percent = platform::ReadProfileString(
      "Overall", "LoadPercentComplete", state::agentPaths.rstatIniPath, kValueSize);
  return !percent.empty() && ReadDecimal(percent) != 0;
}

// Puts back what the launch changed: the program's "LoadDL" setting and its manifest.
void RestoreAfterRun() {
  if (!runState.savedLoadDL.empty()) {
    (void)platform::WriteProfileString("Video", "LoadDL", runState.savedLoadDL,
                                       kProgramSettingsFile);
    // Restored: the next launch saves the value it then finds.
    runState.savedLoadDL.clear();
  }
  (void)platform::MoveFileByCopy(MovedManifestPath(), ManifestPath());
}

// The program this agent started has ended without completing the handshake. The run is shown
// as failed, not finished, and the start mark it left is cleared so that the next launch is
// not refused; its results stay in the files for the pages to show as they are.
void AbandonEndedRun() {
  if (ReadHandshake("QDXStart") != "0") {
    WriteHandshake("QDXFail", "1");
    WriteHandshake("QDXStart", "0");
  }
  RestoreAfterRun();
  runState.diagnosticsRunning = false;
  runState.diagnosticsProcess = 0;
  runState.launchFailed = true;
  runState.failureListDue = true;
}

}  // namespace

void SearchDiagnosticsWindow() {
  runState.diagnosticsWindowFound = false;
  runState.diagnosticsWindowFound =
      platform::FindWindowWithClassContaining(state::kDiagnosticsWindowClass);
}

void WriteTestRequest(TestCatalog& catalog, const std::vector<NamedTest>* named) {
  (void)platform::DeleteFileAt(state::agentPaths.rtestIniPath);

  const std::string& selection = state::requestState.deviceSelection;
  std::string title, description, name, sectionName;
  CatalogItemKind kind;
  int deviceNumber = 0;
  bool selected = false;
  int requested = 0;
  for (bool more = catalog.first(&title, &description, &name, &kind); more;
       more = catalog.next(&title, &description, &name, &kind)) {
    if (kind == CatalogItemKind::device) {
      ++deviceNumber;
      sectionName = name;
      // Every marker ends in "&", so device 1 does not match inside device 11's marker.
      const std::string marker = "&D" + std::to_string(deviceNumber) + "&";
      selected = selection.find(marker) != std::string::npos;
      continue;
    }
    if (named != nullptr) {
      selected = false;
      for (const NamedTest& test : *named) {
        selected = selected || (test.device == sectionName && test.keyword == name);
      }
    }
    if (!selected) continue;
    ++requested;
    WriteRequestKey(std::to_string(requested), sectionName + ", " + name);
  }
  WriteRequestKey("NumberOfTests", std::to_string(requested));
  WriteRequestKey("TestType", "1");
}

namespace {

bool Launch(RunKind kind, const std::vector<NamedTest>* named) {
  const bool inspect = kind == RunKind::inspect;
  // The program is started with DIR as its working directory; the agent's own paths are all
  // absolute, so the agent process keeps its current directory (other request threads share it).
  runState.launchFailed = false;

  if (PollDiagnosticsState() || runState.launchFailed) return false;

  // A selection longer than the dispatcher keeps has lost devices at its end: refuse it rather
  // than test fewer devices than were ticked.
  if (!inspect && named == nullptr &&
      state::requestState.deviceSelection.size() > state::kMaxDeviceSelection) {
    runState.launchFailed = true;
    return false;
  }

  (void)platform::DeleteFileAt(state::agentPaths.rstatIniPath);
  (void)platform::DeleteFileAt(state::agentPaths.rerrIniPath);
  state::resultsTexts.failureAnalysisHtml.clear();
  runState.failureListDue = false;
  (void)platform::WriteProfileString("Overall", "LoadPercentComplete", "0", kWindowsAgentFile);

  if (inspect) {
    (void)platform::DeleteFileAt(state::agentPaths.remIniPath);
  } else {
    (void)platform::DeleteFileAt(state::agentPaths.rtestIniPath);
    TestCatalog catalog;
    WriteTestRequest(catalog, named);
  }
  const std::string command = CommandLine(inspect);

  if (!platform::FileExists(Dir() + state::kDiagnosticsProgramName)) return false;
  // Run as root, a program that another user can replace would run that user's code as root.
  if (std::string reason = platform::UntrustedFileReason(Dir() + state::kDiagnosticsProgramName);
      !reason.empty()) {
    runState.launchRefusal = std::move(reason);
    runState.launchFailed = true;
    return false;
  }

  runState.runFinished = false;
  state::requestState.cancelRequested = false;

  const std::string startMark = ReadHandshake("QDXStart");
  WriteHandshake("Command", command);

  // While an earlier launch's value still waits to be restored, the file holds the agent's own
  // "No": keep the user's value instead of saving "No" over it.
  if (runState.savedLoadDL.empty()) {
    std::string loadDL =
        platform::ReadProfileString("Video", "LoadDL", kProgramSettingsFile, kValueSize);
    if (loadDL.empty()) loadDL = "Yes";
    runState.savedLoadDL = loadDL.substr(0, kSavedLoadDLLimit);
  }
  (void)platform::WriteProfileString("Video", "LoadDL", "No", kProgramSettingsFile);

  if (runState.diagnosticsWindowFound || startMark == "1") {
    runState.launchFailed = true;
    return false;
  }

  for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
    (void)platform::MoveFileByCopy(ManifestPath(), MovedManifestPath());

    // The mark goes in before the program starts: a program that finishes at once writes its
    // "0" after it, instead of having it overwritten by a "1" that nobody would clear.
    WriteHandshake("QDXStart", "1");
    const std::uint32_t startTick = platform::GetTickCount();
    const std::int64_t startTime = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    const int process = platform::StartProcess(command, Dir());
    if (process == 0) {
      // After an earlier attempt, leaving "1" would refuse every later launch although nothing
      // of this agent runs: end as a failed launch does. A first attempt leaves the mark as it
      // found it.
      if (attempt > 1) {
        WriteHandshake("QDXFail", "1");
        WriteHandshake("QDXStart", "0");
      } else {
        WriteHandshake("QDXStart", startMark);
      }
      runState.launchFailed = true;
      return false;
    }

    WriteHandshake("QDXFail", "0");
    WriteHandshake("QDXStartTickCount", std::to_string(startTick));
    const std::string counter = ReadHandshake("Counter");
    const std::uint32_t starts = static_cast<std::uint32_t>(ReadDecimal(counter)) + 1u;
    WriteHandshake("Counter", std::to_string(static_cast<std::int32_t>(starts)));

    for (int poll = 0; poll < kPollsPerAttempt; ++poll) {
      if (ProgressShown()) {
        runState.diagnosticsRunning = true;
        runState.diagnosticsProcess = process;
        runState.runPurpose = inspect ? state::RunPurpose::inspect : state::RunPurpose::test;
        runState.runStartTime = startTime;
        return true;
      }
      platform::Sleep(kPollIntervalMs);
    }
    // No progress: the silent process is left alone and the program is started once more.
  }

  WriteHandshake("QDXFail", "1");
  WriteHandshake("QDXStart", "0");
  runState.launchFailed = true;
  return false;
}

}  // namespace

bool StartDiagnosticsRun(RunKind kind) {
  return Launch(kind, nullptr);
}

bool StartNamedTestRun(const std::vector<NamedTest>& tests) {
  return Launch(RunKind::test, &tests);
}

bool PollDiagnosticsState() {
  // Asked before any file is read: once the program has ended, everything it wrote is there.
  const bool programEnded =
      runState.diagnosticsRunning && platform::StartedProcessHasEnded(runState.diagnosticsProcess);
  const std::string startMark = ReadHandshake("QDXStart");
  if (startMark == "1" && !runState.diagnosticsRunning) runState.launchFailed = true;

  SearchDiagnosticsWindow();
  if (runState.diagnosticsWindowFound && !runState.diagnosticsRunning) {
    runState.launchFailed = true;
  }

  if (!runState.diagnosticsRunning) return false;

  if (state::requestState.cancelRequested) {
    (void)platform::WriteProfileString("Overall", "AbortTesting", "1",
                                       state::agentPaths.rstatIniPath);
  }

  if (startMark != "0" || !platform::FileExists(state::agentPaths.remIniPath) ||
      !platform::FileExists(state::agentPaths.nowLogPath)) {
    // A program that was killed or crashed never writes "QDXStart" = "0": waiting for it would
    // keep the agent busy for good and refuse every later launch.
    if (programEnded && !runState.diagnosticsWindowFound) {
      AbandonEndedRun();
      return false;
    }
    return true;
  }

  if (!platform::FileExists(state::agentPaths.baseLogPath)) {
    (void)platform::CopyFileOverwrite(state::agentPaths.nowLogPath, state::agentPaths.baseLogPath);
  }
  RestoreAfterRun();
  runState.diagnosticsRunning = false;
  runState.diagnosticsProcess = 0;
  runState.runFinished = true;
  // A program that ends within moments of its last test leaves no page time to show the test
  // phase, and nobody need be watching: the pages build the failures once from the files.
  runState.failureListDue = true;
  return false;
}

}  // namespace diag
