// The results pages: overall summary, one line per requested test, and the failure analysis,
// built from the status, error, request-copy and catalog files.
#include <algorithm>
#include <string>

#include "diag/catalog.h"
#include "pages/markup.h"
#include "pages/tag_table.h"
#include "state/agent_paths.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/string_ids.h"

namespace pages {

namespace {

// The failure list's counter is 8-bit signed: at most this many errors are listed.
constexpr long long kMaxListedErrors = 127;
// No request holds more tests than the catalog can name; a larger count in a damaged status
// file must not keep the page busy for ages.
constexpr long long kMaxRequestedTests =
    static_cast<long long>(diag::TestCatalog::kMaxDevices) * diag::TestCatalog::kMaxTests;

constexpr const char* kHeadingPieces =
    "<TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"><TD ALIGN=LEFT COLSPAN=1>"
    "<FONT FACE=ARIAL SIZE=4 COLOR=#FFFFFF>&nbsp;";
constexpr const char* kHeadingEnd = "</FONT></TD></TR></TABLE>";
constexpr const char* kLineStart =
    "<TABLE BORDER=0 WIDTH=100%%><TR><TD ALIGN=LEFT WIDTH=40%%><FONT FACE=ARIAL SIZE=2>";
constexpr const char* kLineEnd = "</FONT></TD></TR></TABLE>";

void AppendPhaseWord(std::string& text) {
  AppendPageString(text,
                   state::progressState.testPhase ? state::kStringCurrent : state::kStringPrevious);
}

std::string NumberedKey(long long n, const char* suffix) {
  return std::to_string(n) + suffix;
}

void BuildOverallResults() {
  const std::string& status = state::agentPaths.rstatIniPath;
  std::string& text = state::resultsTexts.overallResultsHtml;
  if (ReadValue("Overall", "NumberOfTests", status).empty()) return;
  text += kHeadingPieces;
  text += "<A NAME=\"OverallTestResults\">";
  AppendPhaseWord(text);
  text += " ";
  AppendPageString(text, state::kStringOverallTestResults);
  text += "</A>";
  text += kHeadingEnd;

  const std::string completed = ReadValue("Overall", "CompletedTests", status);
  if (!completed.empty()) {
    text += kLineStart;
    AppendPageString(text, state::kStringTestsCompleted);
    AppendHtmlText(text, completed);
    text += kLineEnd;
  }
  const std::string percent = ReadValue("Overall", "PercentComplete", status);
  if (!percent.empty()) {
    text += kLineStart;
    AppendPageString(text, state::kStringPercentCompleted);
    AppendHtmlText(text, percent);
    text += kLineEnd;
    state::resultsTexts.lastPercentText = percent;
  }
  const std::string overallStatus = ReadValue("Overall", "Status", status);
  if (!overallStatus.empty()) {
    text += kLineStart;
    AppendPageString(text, state::kStringStatus);
    if (state::requestState.cancelRequested) {
      AppendPageString(text, state::kStringAborted);
    } else if (ParseInteger(state::resultsTexts.lastPercentText) != 100) {
      AppendPageString(text, state::kStringRunning);
    } else {
      AppendHtmlText(text, overallStatus);
    }
    text += kLineEnd;
  }
}

// The catalog's description of `keyword` in `device`, else the keyword itself. An entry
// without a description does not end the search.
std::string TestName(const std::string& device, const std::string& keyword) {
  const std::string& catalog = state::agentPaths.remIniPath;
  for (long long n = 1;; ++n) {
    const std::string entry = ReadValue(device, NumberedKey(n, "Keyword"), catalog);
    if (entry.empty()) return keyword;
    if (entry != keyword) continue;
    std::string description = ReadValue(device, NumberedKey(n, "Description"), catalog);
    if (!description.empty()) return description;
  }
}

void BuildIndividualResults() {
  const std::string& status = state::agentPaths.rstatIniPath;
  std::string& text = state::resultsTexts.individualResultsHtml;
  const long long count =
      std::min(ParseInteger(ReadValue("Overall", "NumberOfTests", status)), kMaxRequestedTests);
  if (count != 0) {
    text += kHeadingPieces;
    AppendPhaseWord(text);
    text += " ";
    AppendPageString(text, state::kStringIndividualTestResults);
    text += kHeadingEnd;
  }
  for (long long i = 1; i <= count; ++i) {
    const std::string request =
        ReadValue("Remote Tests", std::to_string(i), state::agentPaths.webAgentIniPath);
    if (request.empty()) continue;
    // "device, keyword": the keyword starts after the comma and its blank.
    const std::size_t comma = request.find(',');
    const std::string device = request.substr(0, comma);
    std::string keyword;
    if (comma != std::string::npos && comma + 2 <= request.size())
      keyword = request.substr(comma + 2);

    const std::string title = ReadValue(device, "Title", state::agentPaths.remIniPath);
    const std::string section = device + ":" + keyword;
    const std::string name = TestName(device, keyword);
    const bool complete = ParseInteger(ReadValue(section, "TestComplete", status)) == 1;
    const bool running = ParseInteger(ReadValue(section, "CurrentlyTesting", status)) == 1;
    const std::string testStatus = ReadValue(section, "Status", status);

    text += "<TABLE BORDER=0 WIDTH=100%%><TR><TD ALIGN=LEFT WIDTH=40%%><FONT FACE=ARIAL SIZE=2><B>";
    AppendHtmlText(text, title);
    text += ":</B> ";
    AppendHtmlText(text, name);
    text += "&nbsp;<TD><FONT FACE=ARIAL SIZE=2>";
    if ((complete || running) && !testStatus.empty()) {
      AppendHtmlText(text, testStatus);
    } else {
      AppendPageString(text, state::requestState.cancelRequested ? state::kStringAborted
                                                                 : state::kStringWaitingToRun);
    }
    text += "</TD></FONT></TD></TR></TABLE>";
  }
}

void AppendFailureLabel(std::string& text, unsigned id) {
  text += "<TABLE BORDER=0 WIDTH=100%%><TR><TD ALIGN=LEFT WIDTH=40%%><B><FONT FACE=ARIAL SIZE=2>";
  AppendPageString(text, id);
  text += ":</B></FONT></TD><TD><FONT FACE=ARIAL SIZE=1></FONT></TD></TR></TABLE>";
}

// Built while a page shows the test phase, and once after a poll has ended the run: the list
// of the last tests is complete only then, and a fast program may end before any page showed
// its test phase.
void BuildFailureAnalysis() {
  const bool runEnded = state::runState.failureListDue;
  state::runState.failureListDue = false;
  if (!state::progressState.testPhase && !runEnded) return;
  const std::string& errors = state::agentPaths.rerrIniPath;
  const long long count = ParseInteger(ReadValue("Error List", "NumberOfErrors", errors));
  // A negative count lists nothing, like an absent one.
  if (count <= 0) return;
  std::string& text = state::resultsTexts.failureAnalysisHtml;
  text = kHeadingPieces;
  AppendPageString(text, state::kStringFailureAnalysis);
  text += kHeadingEnd;
  const long long listed = std::min(count, kMaxListedErrors);
  for (long long n = 1; n <= listed; ++n) {
    const auto value = [&](const char* suffix) {
      return ReadValue("Error List", NumberedKey(n, suffix), errors);
    };
    AppendFailureLabel(text, state::kStringDeviceFailureInformation);
    text += kLineStart;
    AppendHtmlText(text, value("Device"));
    text += ": ";
    AppendHtmlText(text, value("Keyword"));
    text += ": ";
    AppendPageString(text, state::kStringTestFailed);
    text += ", ";
    AppendPageString(text, state::kStringErrorCode);
    text += ": ";
    AppendHtmlText(text, value("ErrorNumber"));
    text += " - ";
    AppendHtmlText(text, value("Description"));
    text += kLineEnd;
    AppendFailureLabel(text, state::kStringRecommendedAction);
    text += kLineStart;
    AppendHtmlText(text, value("Recommended Action"));
    text += kLineEnd;
  }
}

// The run-level error of the error file, which replaces the overall and individual results.
std::string RunError() {
  return ReadValue("Overall", "Error", state::agentPaths.rerrIniPath);
}

// The results stay off a page that asks for the password: they are not shown to a browser that
// has not entered it.
bool ResultsWithheld() {
  return state::requestState.blankTags || state::requestState.passwordPromptNeeded;
}

}  // namespace

int OverallTestResultsHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (ResultsWithheld()) return EmitText(context, emit, kBlank);
  const std::string error = RunError();
  if (!error.empty()) {
    std::string text = "<B>";
    AppendHtmlText(text, error);
    text += "</B>";
    return EmitText(context, emit, text);
  }
  state::resultsTexts.overallResultsHtml.clear();
  BuildOverallResults();
  return EmitText(context, emit, state::resultsTexts.overallResultsHtml);
}

int IndividualTestResultsHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (ResultsWithheld()) return EmitText(context, emit, kBlank);
  if (!RunError().empty()) return EmitText(context, emit, "<B></B>");
  state::resultsTexts.individualResultsHtml.clear();
  BuildIndividualResults();
  return EmitText(context, emit, state::resultsTexts.individualResultsHtml);
}

int FailureAnalysisHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (ResultsWithheld()) return EmitText(context, emit, kBlank);
  BuildFailureAnalysis();
  return EmitText(context, emit, state::resultsTexts.failureAnalysisHtml);
}

}  // namespace pages
