// The tag table and the handlers of the pieces every page shares: title, versions, banner,
// refresh, the jump/redirect script and the small scripts of the test-selection page.
#include "pages/tag_table.h"

#include <string>

#include "diag/device_selection.h"
#include "diag/launch.h"
#include "pages/compare_pages.h"
#include "pages/markup.h"
#include "state/agent_paths.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/string_ids.h"

namespace pages {

const platform::TagTableEntry tagHandlerTable[23] = {
    {"StringNVKQDXWARefresh", RefreshHandler},
    {"StringNVKQDXWADeviceTable", DeviceTableHandler},
    {"StringNVKQDXWAWATitle", WATitleHandler},
    {"StringNVKQDXWAWAVersion", WAVersionHandler},
    {"StringNVKQDXWAVersion", VersionHandler},
    {"StringNVKQDXWACopyright", CopyrightHandler},
    {"StringNVKQDXWAHeader", HeaderHandler},
    {"StringNVKQDXWACR", pages::CompareFramesetHandler},
    {"StringNVKQDXWACompareMenu", pages::CompareMenuHandler},
    {"StringNVKQDXWACompareTable", pages::CompareTableHandler},
    {"StringNVKQDXWAJumpTo", JumpToHandler},
    {"StringNVKQDXWAOverallTestResults", OverallTestResultsHandler},
    {"StringNVKQDXWAIndividualTestResults", IndividualTestResultsHandler},
    {"StringNVKQDXWAFailureAnalysis", FailureAnalysisHandler},
    {"StringNVKQDXWABeginTesting", BeginTestingHandler},
    {"StringNVKQDXWACancelTesting", CancelTestingHandler},
    {"StringNVKQDXWACheckAllTests", CheckAllTestsHandler},
    {"StringNVKQDXWAUnCheckAllTests", UnCheckAllTestsHandler},
    {"StringNVKQDXWAPasswordForm", PasswordFormHandler},
    {"StringNVKQDXWAPasswordCancel", PasswordCancelHandler},
    {"StringNVKQDXWAPasswordSubmit", PasswordSubmitHandler},
    {"StringNVKQDXWAPasswordExists", PasswordExistsHandler},
    {nullptr, nullptr},
};

namespace {

// WATitle, WAVersion and Copyright: one localized string, or blank without a language.
int EmitStringOrBlank(std::uintptr_t context, platform::TagEmitFn emit, unsigned id) {
  if (state::requestState.blankTags) return EmitText(context, emit, kBlank);
  std::string text;
  AppendPageString(text, id);
  return EmitText(context, emit, text);
}

}  // namespace

int WATitleHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  return EmitStringOrBlank(context, emit, state::kStringAgentTitle);
}

int WAVersionHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  return EmitStringOrBlank(context, emit, state::kStringAgentVersion);
}

int CopyrightHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  return EmitStringOrBlank(context, emit, state::kStringCopyright);
}

int VersionHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  // The catalog's version is the diagnostics program's: not for a page that asks the password.
  if (state::requestState.blankTags || state::requestState.passwordPromptNeeded) {
    return EmitText(context, emit, kBlank);
  }
  const std::string& catalog = state::agentPaths.remIniPath;
  std::string text;
  AppendPageString(text, state::kStringDiagnosticsProgramName);
  const std::string version = ReadValue("Diagnostics", "QDXFrontEndVersion", catalog);
  if (!version.empty()) {
    text += " ";
    AppendPageString(text, state::kStringVersion);
    text += " ";
    AppendHtmlText(text, version);
  }
  const std::string date = ReadValue("Diagnostics", "QDXFrontEndDate", catalog);
  if (!date.empty()) {
    text += " (";
    AppendHtmlText(text, date);
    const std::string time = ReadValue("Diagnostics", "QDXFrontEndTime", catalog);
    if (!time.empty()) {
      text += " ";
      AppendHtmlText(text, time);
    }
    text += ")";
  }
  return EmitText(context, emit, text);
}

int HeaderHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  // The banner stays off in LC mode, where the page sits inside the management console.
  if (state::requestState.lcMarker) return EmitText(context, emit, kBlank);
  std::string text =
      "<body bgcolor=\"#FFFFFF\" background=\"/webbum.gif\">"
      "<CENTER>"
      "<a href=\"/norvak.htm\">"
      "<img src=\"/webhead.gif\" alt=\"";
  AppendPageStringForAttribute(text, state::kStringMakerWebSite);
  text +=
      "\" border=\"0\">"
      "</A><BR>"
      "<TABLE BORDER=0 WIDTH=100%%><TR><TD>"
      "<img src=\"/Qdx/nvkdiag.gif\"><img src=\"/Qdx/nvkqdxag.gif\">"
      "</TD><td align=\"right\"><font size=\"2\" face=\"Arial\"><BR>"
      "<B><!.StringSystemName></B><BR>"
      "\n<SCRIPT LANGUAGE=\"JavaScript\">"
      "<!.ObjectIpAddresses>"
      "for(var i = 0;i < NetworkIpAddressCount;i++)\n"
      "{\n"
      "document.writeln(\"<b>\" + \n"
      "NetworkIpAddresses[i].Address + \n"
      "\"</b><br>\");\n"
      "}\n"
      "\n</SCRIPT>"
      "<B><!.StringUserAccountName></B><BR>"
      "\n<SCRIPT LANGUAGE=\"JavaScript\">"
      "var date = new Date();"
      "document.writeln(date.toLocaleString());"
      "\n</SCRIPT>"
      "</FONT></TD></TR></TABLE></CENTER>";
  return EmitText(context, emit, text);
}

int RefreshHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  // The poll also completes an ended run, so the handlers after this one see the new state.
  if (diag::PollDiagnosticsState()) {
    return EmitText(context, emit, "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"5\">");
  }
  return EmitText(context, emit, kBlank);
}

int JumpToHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  const state::RequestState& request = state::requestState;
  std::string text;
  if (request.passwordRejected) {
    text = "alert('";
    AppendPageStringForScript(text, state::kStringPasswordsDoNotMatch);
    text += " ');\n";
    return EmitText(context, emit, text);
  }
  if (request.blankTags) {
    text = "var mydest = '/QDX?";
    if (request.lcMarker) text += "LC&";
    text +=
        "LANG=';\n"
        "\nmydest += window.navigator.browserLanguage;\n"
        "\nmydest += '&URL=';\n"
        "\nmydest += document.location;\n";
    if (request.setupPasswordSet != 0 && request.lcMarker && !request.passwordAccepted) {
      text += "mydest += '&OPTION=PASSWORD';\n";
    } else {
      text += "mydest += '&OPTION=INSPECT';\n";
    }
    text += "location=mydest;\n";
    return EmitText(context, emit, text);
  }
  // A page that asks the password leaves the finished run's jump to the browser that started it.
  if (request.passwordPromptNeeded) return EmitText(context, emit, kBlank);
  if (state::runState.launchFailed) return EmitText(context, emit, kBlank);
  if (state::runState.runFinished) {
    state::runState.runFinished = false;
    return EmitText(context, emit, "document.location='#OverallTestResults'");
  }
  return EmitText(context, emit, kBlank);
}

int BeginTestingHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  // The script names the devices: not for a page that asks the password.
  if (state::requestState.blankTags || state::requestState.passwordPromptNeeded) {
    return EmitText(context, emit, kBlank);
  }
  // The script carries device titles, which may hold a "%".
  std::string text;
  AppendInserted(text, state::beginTestingScript);
  return EmitText(context, emit, text);
}

int CancelTestingHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  std::string text = "if(confirm(\"";
  AppendPageStringForScript(text, state::kStringConfirmCancel);
  text += "\"))\nlocation=\"/QDX?";
  if (state::requestState.lcMarker) text += "LC&";
  text += "LANG=&OPTION=CANCEL\";\n";
  return EmitText(context, emit, text);
}

// The selection form ticks devices one by one: the check-all and uncheck-all scripts of the
// page are empty bodies, kept so that the page's buttons still find their functions.
int CheckAllTestsHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  return EmitText(context, emit, state::requestState.blankTags ? kBlank : "");
}

int UnCheckAllTestsHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  return EmitText(context, emit, state::requestState.blankTags ? kBlank : "");
}

}  // namespace pages
