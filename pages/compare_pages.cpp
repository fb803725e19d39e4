// The comparison pages: the frameset, the section menu and the side-by-side table, and the
// dispatcher's step that starts a new comparison.
#include "pages/compare_pages.h"

#include <chrono>
#include <mutex>
#include <string>

#include "compare/config_record_comparison.h"
#include "pages/markup.h"
#include "state/agent_paths.h"
#include "state/comparison_state.h"
#include "state/request_state.h"
#include "state/string_ids.h"
#include "state/strings.h"

namespace pages {

// The browser asks for both frames at once; the table usually arrives within milliseconds.
// After this the menu builds the table itself rather than hang its request.
std::chrono::milliseconds menuWaitForTable{3000};
// The menu's dispatch makes the comparison and loads its sections; the main frame's request,
// sent at the same time, may come first and wait this long for them.
std::chrono::milliseconds tableWaitForSections{3000};

namespace {

using compare::ConfigRecordComparison;
using compare::kMaxSections;
using state::compareMenuHtml;
using state::compareTableHtml;
using state::ComparisonChanged;
using state::currentComparison;
using state::sectionChanged;
using state::sectionNames;

// The page lock for a handler: the one its dispatcher holds, or (for a handler called
// directly) the same mutex taken here, so that the comparison state is always guarded.
class PageLockAccess {
 public:
  PageLockAccess() : held_(state::HeldPageLock()) {
    if (held_ == nullptr) local_ = std::unique_lock<std::mutex>(state::PageMutex());
  }
  std::unique_lock<std::mutex>& lock() { return held_ != nullptr ? *held_ : local_; }

 private:
  std::unique_lock<std::mutex>* held_;
  std::unique_lock<std::mutex> local_;
};

// Text from a log or a string table, shown as written.
void AppendText(std::string& page, std::string_view text) {
  AppendHtmlText(page, text);
}

void AppendLc(std::string& page, bool lcMarker) {
  if (lcMarker) page += "?LC";
}

std::string MenuShellStart() {
  return std::string("<CENTER>") + "<TABLE BORDER=0 WIDTH=100" + "%%" + ">" +
         "<TR BGCOLOR=\"#006699\">";
}

std::string MenuShellEnd() {
  return std::string("</TD>") + "</TR>" + "</TABLE>";
}

std::string BuildMenu(bool lcMarker) {
  std::string page = MenuShellStart();
  for (int i = 0; i < kMaxSections && !sectionNames[i].empty(); ++i) {
    page += "<TR><TD>";
    page += "<a href=\"CRMAIN.HTM";
    AppendLc(page, lcMarker);
    page += "#" + std::to_string(i);
    page += "\" TARGET=mainFrame>";
    page += "<img src=";
    page += "\"";
    page += "/QDX/";
    page += sectionChanged[i] ? "Failed" : "OK";
    page += ".GIF";
    page += "\"";
    page += ">";
    page += "<FONT FACE=ARIAL SIZE=2>";
    page += "<B>";
    AppendText(page, sectionNames[i]);
    page += "</B>";
    page += "</FONT>";
    page += "</a>";
    page += "</td></tr>";
  }
  page += MenuShellEnd();
  return page;
}

// The title block and the head row with the two log paths.
std::string TableHead(bool lcMarker) {
  std::string page = "<font size=2 face=Arial><a href=\"/QDX";
  AppendLc(page, lcMarker);
  page += "\" TARGET=_top>";
  AppendText(page, state::PageString(state::kStringDiagnostics));
  page += "</A>";
  page += "<CENTER>";
  page += "<TABLE BORDER=0 WIDTH=100";
  page += "%%";
  page += ">";
  page += "<TR BGCOLOR=\"#006699\">";
  page += "<TD ALIGN=LEFT>";
  page += "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF>";
  page += "<B>";
  AppendText(page, state::PageString(state::kStringDiagnosticsTitle));
  page += " ";
  AppendText(page, state::PageString(state::kStringConfigurationRecord));
  page += "</B>";
  page += "</FONT>";
  page += "</TD>";
  page += "</TR>";
  page += "</TABLE>";
  page += "<table border=\"0\" width=\"100%%\"";
  page += " cellpadding=\"0\" cellspacing=\"0\">\n";
  page += "<tr BGCOLOR=\"#006699\">\n";
  for (const std::string* path : {&state::agentPaths.baseLogPath, &state::agentPaths.nowLogPath}) {
    page += "<td width=\"50%%\"><p\n";
    page += "align=\"center\">";
    page += "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF>";
    page += "<B>";
    AppendText(page, *path);
    page += "</B>";
    page += "</FONT>";
    page += "</td>\n";
  }
  page += "</tr>\n";
  return page;
}

void AppendSectionHeader(std::string& page, int index, const std::string& title) {
  page += "<tr BGCOLOR=\"#006699\">\n";
  page += "<td width=\"50%%\"><p\n";
  page += "align=\"left\">";
  page += "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF>";
  page += "<B>";
  page += "<A NAME=";
  page += "\"";
  page += std::to_string(index);
  page += "\"";
  page += ">";
  AppendText(page, title);
  page += "</B>";
  page += "</FONT>";
  page += "</td>\n";
  page += "<td width=\"50%%\"><p\n";
  page += "align=\"left\">";
  page += "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF>";
  page += "<B>";
  AppendText(page, title);
  page += "</B>";
  page += "</FONT>";
  page += "</td>\n";
  page += "</tr>\n";
}

void AppendRow(std::string& page, const char* left, bool marked, ConfigRecordComparison& c) {
  page += marked ? "<tr BGCOLOR=\"#FF0000\">\n" : "<tr>\n";
  page += "  <td width=\"50%%\" style=\"border-right: thick solid\">";
  page += marked ? "<FONT FACE=ARIAL SIZE=2 COLOR=#FFFFFF><B>" : "<FONT FACE=ARIAL SIZE=2>";
  if (left[0] == ' ' || c.rowLeftLength == 0) page += "&nbsp;&nbsp;&nbsp;";
  AppendText(page, left);
  page += marked ? "</B></FONT>" : "</FONT>";
  page += "</td>\n";
  if (marked) {
    page += "  <td width=\"50%%\">";
    page += "<FONT FACE=ARIAL SIZE=2 COLOR=#FFFFFF>";
    page += "<B>";
    if (c.rowRight[0] == ' ' || c.rowRightLength == 0) page += "&nbsp;&nbsp;&nbsp;";
    AppendText(page, c.rowRight);
    page += "</B>";
    page += "</FONT>";
    page += "</TD>";
  }
  page += "</tr>\n";
}

// Builds compareTableHtml from the comparison's sections, sets the per-section flags the menu
// shows and marks the table done.
void BuildTable(ConfigRecordComparison& c, bool lcMarker) {
  std::string page = TableHead(lcMarker);
  for (int i = 0; i < kMaxSections && !sectionNames[i].empty(); ++i) {
    AppendSectionHeader(page, i, sectionNames[i]);
    if (!c.findSection(sectionNames[i])) continue;
    bool marked = false;
    while (const char* left = c.nextRow(&marked)) {
      if (marked) sectionChanged[i] = true;
      AppendRow(page, left, marked, c);
    }
  }
  page += "</table>\n";
  compareTableHtml = std::move(page);
  c.setTableDone();
  ComparisonChanged().notify_all();
}

bool HasSections(const ConfigRecordComparison* c) {
  return c != nullptr && !c->logsAreMissing() && c->isSectionsReady();
}

}  // namespace

int CompareFramesetHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  PageLockAccess access;
  const bool lc = state::requestState.lcMarker;
  std::string page = "<frameset cols=\"160,*\" frameborder=\"yes\" framespacing=0>\n";
  page += "  <frame name=\"menuFrame\" src=\"CRMenu.htm";
  AppendLc(page, lc);
  page += "\" marginheight=10 marginwidth=5>\n";
  page += "  <frame name=\"mainFrame\" src=\"CRMain.htm";
  AppendLc(page, lc);
  page += "\" marginheight=20 marginwidth=20>\n";
  page += "</frameset>\n";
  page += "\n";
  page += "<noframes>\n";
  page += "   <SCRIPT LANGUAGE=\"JavaScript\">\n";
  page += "   location='/QDX/CRMain.htm';\n";
  page += "   </SCRIPT>\n";
  page += "</noframes>\n";
  emit(context, page.c_str());
  return 1;
}

int CompareMenuHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  PageLockAccess access;
  state::requestState.blankTags = false;
  // Copied before any wait: another page may change the request state meanwhile.
  const bool lc = state::requestState.lcMarker;
  const auto deadline = std::chrono::steady_clock::now() + menuWaitForTable;
  for (;;) {
    if (!compareMenuHtml.empty()) {
      emit(context, compareMenuHtml.c_str());
      return 1;
    }
    ConfigRecordComparison* c = currentComparison.get();
    if (!HasSections(c)) {
      // Nothing to compare (no comparison, or a log missing): the empty menu, at once.
      const std::string shell = MenuShellStart() + MenuShellEnd();
      emit(context, shell.c_str());
      return 1;
    }
    if (!c->isTableDone() && std::chrono::steady_clock::now() >= deadline) BuildTable(*c, lc);
    if (c->isTableDone()) {
      compareMenuHtml = BuildMenu(lc);
      emit(context, compareMenuHtml.c_str());
      currentComparison.reset();
      ComparisonChanged().notify_all();
      return 1;
    }
    // Waits with the page lock released, so that the table's request can run.
    (void)ComparisonChanged().wait_until(access.lock(), deadline);
  }
}

int CompareTableHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  PageLockAccess access;
  state::requestState.blankTags = false;
  const bool lc = state::requestState.lcMarker;
  const auto deadline = std::chrono::steady_clock::now() + tableWaitForSections;
  for (;;) {
    if (!compareTableHtml.empty()) {
      emit(context, compareTableHtml.c_str());
      return 1;
    }
    ConfigRecordComparison* c = currentComparison.get();
    if (HasSections(c)) {
      BuildTable(*c, lc);
      emit(context, compareTableHtml.c_str());
      return 1;
    }
    // No comparison yet is waited for like its sections: on a first visit the main frame's
    // request may come before the menu's dispatch has made one.
    if ((c != nullptr && c->logsAreMissing()) || std::chrono::steady_clock::now() >= deadline) {
      // The title block and the two file names, with no sections.
      const std::string shell = TableHead(lc) + "</table>\n";
      emit(context, shell.c_str());
      return 1;
    }
    (void)ComparisonChanged().wait_until(access.lock(), deadline);
  }
}

void BeginNewComparison() {
  PageLockAccess access;
  compareMenuHtml.clear();
  compareTableHtml.clear();
  // The old object's readers close before the new one rewrites the difference files.
  currentComparison.reset();
  currentComparison = std::make_unique<ConfigRecordComparison>(
      state::agentPaths.baseLogPath, state::agentPaths.nowLogPath, state::agentPaths.agentIniPath);
  currentComparison->loadSections();
  // A comparison without its logs keeps the list as it was; its frames show no sections.
  if (!currentComparison->logsAreMissing()) {
    sectionNames = currentComparison->sectionTitles();
    sectionChanged.fill(false);
  }
  ComparisonChanged().notify_all();
}

void ReleaseComparison() {
  PageLockAccess access;
  currentComparison.reset();
  sectionNames = {};
  ComparisonChanged().notify_all();
}

}  // namespace pages
