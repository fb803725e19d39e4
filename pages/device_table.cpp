// The device table: progress display while a run lasts, the launch failure message, or the
// test-selection form; it also derives the progress values the results pages use.
#include <algorithm>
#include <string>
#include <vector>

#include "diag/catalog.h"
#include "diag/device_selection.h"
#include "pages/markup.h"
#include "pages/tag_table.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/string_ids.h"

namespace pages {

namespace {

// The rows of the selection form go through one zero-filled area of this size.
constexpr std::size_t kSelectionAreaSize = 92160;

constexpr const char* kSpacer = "<img src=\"/QDX/Transpnt.GIF\" ";

// A percentage from the status file. The file is meant to hold 0 to 100; anything else is
// clamped so that the bar never gets a negative or oversized cell.
std::int8_t PercentValue(const std::string& text) {
  return static_cast<std::int8_t>(std::clamp<long long>(ParseInteger(text), 0, 100));
}

void ReadProgressValues() {
  const std::string& status = state::agentPaths.rstatIniPath;
  const std::string load = ReadValue("Overall", "LoadPercentComplete", status);
  if (load.empty()) {
    // Mirrors the launch's reset of the same key; nothing in the agent reads it back.
    (void)platform::WriteProfileString("Overall", "LoadPercentComplete", "15", "NVKQDXWA.INI");
    return;
  }
  state::progressState.loadPercent = PercentValue(load);
  state::progressState.testPhase = state::progressState.loadPercent == 100;
  const std::string tests = ReadValue("Overall", "PercentComplete", status);
  if (tests.empty()) {
    state::progressState.testPhase = false;
    return;
  }
  state::progressState.testPercent = PercentValue(tests);
  state::progressState.testsFinished = state::progressState.testPercent == 100;
}

void AppendRule(std::string& text) {
  text += "<TR><TD BGCOLOR=\"#000000\" COLSPAN=4>";
  text += kSpacer;
  text += "WIDTH=102 HEIGHT=1></TD></TR>";
}

void AppendEdge(std::string& text) {
  text += "<TD BGCOLOR=\"#000000\" WIDTH=1>";
  text += kSpacer;
  text += "WIDTH=1 HEIGHT=5></TD>";
}

std::string ProgressDisplay() {
  ReadProgressValues();
  const state::ProgressState& progress = state::progressState;
  const int shown = progress.testPhase ? progress.testPercent : progress.loadPercent;
  const std::string done = std::to_string(shown);
  const std::string rest = std::to_string(100 - shown);

  std::string text = "<CENTER><FONT FACE=ARIAL SIZE=2><B>";
  AppendPageString(text, progress.testPhase ? state::kStringTesting : state::kStringLoading);
  text += done + "%%</B></FONT>";
  text += "<table border=0 cellpadding=0 cellspacing=0>";
  AppendRule(text);
  text += "<TR>";
  AppendEdge(text);
  text += "<TD align=left BGCOLOR=\"#0000FF\" WIDTH=" + done + ">";
  text += kSpacer;
  text += "WIDTH=" + done + " HEIGHT=5></TD>";
  text += "<TD BGCOLOR=\"#FFFFFF\" WIDTH=" + rest + ">&nbsp;</TD>";
  AppendEdge(text);
  // The bar row stays open: the bottom rule's "<TR>" closes it.
  AppendRule(text);
  text += "</TABLE></CENTER>";
  if (progress.testPhase && !state::requestState.cancelRequested && !progress.testsFinished) {
    text += "<BR><CENTER><INPUT TYPE=BUTTON VALUE='";
    AppendPageStringForAttribute(text, state::kStringCancelTesting);
    text += "' ONCLICK='CancelTesting()'></CENTER>";
  }
  return text;
}

std::string SelectionForm() {
  std::string text = "<font size=2 face=Arial><a href=\"/QDX/CR.HTM";
  if (state::requestState.lcMarker) text += "?LC";
  text += "\">";
  AppendPageString(text, state::kStringConfigurationRecord);
  text += "</A>";
  text +=
      "<CENTER><TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"><TD ALIGN=LEFT>"
      "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF><B>";
  AppendPageString(text, state::kStringDiagnosticsTitle);
  text += " ";
  AppendPageString(text, state::kStringDeviceTestSelections);
  text += "</B></FONT></TD></TR></TABLE>";
  text += "<FORM NAME=DiagTests><TABLE BORDER=0 WIDTH=100%%>";
  {
    std::vector<char> area(kSelectionAreaSize, '\0');
    diag::TestCatalog catalog(state::agentPaths.remIniPath);
    const std::size_t written = diag::BuildDeviceSelection(catalog, area.data(), area.size());
    // Never trust the count beyond the area or its terminating NUL.
    const auto end = area.begin() + static_cast<std::ptrdiff_t>(std::min(written, area.size()));
    const auto stop = std::find(area.begin(), end, '\0');
    AppendInserted(text,
                   std::string_view(area.data(), static_cast<std::size_t>(stop - area.begin())));
  }
  text += "<TR><TD ALIGN=CENTER COLSPAN=3><INPUT TYPE=BUTTON VALUE='";
  AppendPageStringForAttribute(text, state::kStringBeginTesting);
  text += "' ONCLICK='BeginTesting(this.form)'></TD></TR></TABLE></FORM></CENTER>";
  return text;
}

}  // namespace

int DeviceTableHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (state::requestState.blankTags || state::requestState.passwordPromptNeeded) {
    return EmitText(context, emit, kBlank);
  }
  state::progressState = state::ProgressState{};
  if (state::runState.diagnosticsRunning) return EmitText(context, emit, ProgressDisplay());
  if (state::runState.launchFailed) {
    std::string text = "<B>";
    AppendPageString(text, state::kStringLaunchFailed);
    text += "</B>";
    return EmitText(context, emit, text);
  }
  return EmitText(context, emit, SelectionForm());
}

}  // namespace pages
