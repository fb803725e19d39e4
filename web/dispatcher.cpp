// The request entry of the web extension and its version and termination callbacks.
#include "web/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/launch.h"
#include "diag/mgmt_library.h"
#include "pages/compare_pages.h"
#include "pages/tag_table.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/message.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "web/language.h"
#include "web/password_guard.h"
#include "web/request_parameters.h"

namespace web {

namespace {

std::int32_t LoadLibraryCall(diag::SystemManagementLibrary* library, const char* path,
                             std::int32_t initArg1, std::int32_t initArg2) {
  return library->load(path, initArg1, initArg2);
}

std::int32_t PasswordSetCall(diag::SystemManagementLibrary* library) {
  return library->isSetupPasswordSet();
}

std::int32_t ChangeLockStateCall(diag::SystemManagementLibrary* library, const unsigned char* text,
                                 std::uint32_t length, std::int32_t mode, unsigned char* status) {
  return library->changeLockState(text, length, mode, status);
}

constexpr DispatcherCalls kDefaultCalls{
    .startDiagnosticsRun = &diag::StartDiagnosticsRun,
    .applyRequestLanguage = &ApplyRequestLanguage,
    .beginNewComparison = &pages::BeginNewComparison,
    .loadManagementLibrary = &LoadLibraryCall,
    .isSetupPasswordSet = &PasswordSetCall,
    .changeLockState = &ChangeLockStateCall,
    .tagTable = pages::tagHandlerTable,
};

// Constant-initialised, so requests find the real calls whatever the order of start-up.
DispatcherCalls calls = kDefaultCalls;

// An untouched hand-back (image or existing file) clears blankTags without taking the page lock,
// so that it never waits behind a page whose dispatch starts a run. It leaves the clear here and
// the next page dispatch applies it under the lock before it changes anything itself. That is
// the order "the hand-back, then that page": only page dispatches and the handlers of their
// templates read blankTags, all of them under the lock, and the page being streamed while the
// hand-back arrived keeps the state its own dispatch set, as a page must.
std::atomic<bool> pendingBlankTagsClear{false};

bool Contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// Overwrites a text that held a password before it is released.
void Wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

void HandBack(platform::EXTENSION_CONTROL_BLOCK* request, std::uint32_t code, const void* buffer,
              const char* translatedPath) {
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(translatedPath));
  // The hand-back's result is not examined: a failed send has nobody to be reported to.
  (void)request->ServerSupportFunction(request->ConnID, code, const_cast<void*>(buffer), &size,
                                       const_cast<char*>(translatedPath));
}

// What the password flow needs of the request beyond its parameters: the browser's session
// token and the client's address, asked of the server only when needed.
class PasswordRequest {
 public:
  explicit PasswordRequest(platform::EXTENSION_CONTROL_BLOCK* request) : request_(request) {}

  // The token of the request's session cookie; empty when there is none or it is malformed.
  const std::string& token() {
    if (!tokenRead_) {
      tokenRead_ = true;
      const char* value = nullptr;
      char name[32];
      std::strcpy(name, kSessionCookieName);
      if (request_->ServerSupportFunction(request_->ConnID, platform::HSE_REQ_GET_COOKIE, name,
                                          nullptr, &value) != 0 &&
          value != nullptr && IsWellFormedToken(value)) {
        token_ = value;
      }
    }
    return token_;
  }

  // A request header; null when the request has none.
  const char* header(const char* name) {
    const char* value = nullptr;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", name);
    if (request_->ServerSupportFunction(request_->ConnID, platform::HSE_REQ_GET_HEADER, buffer,
                                        nullptr, &value) == 0) {
      return nullptr;
    }
    return value;
  }

  // "https" on an encrypted connection, else "http".
  std::string scheme() {
    const char* value = nullptr;
    if (request_->ServerSupportFunction(request_->ConnID, platform::HSE_REQ_GET_SCHEME, nullptr,
                                        nullptr, &value) == 0 ||
        value == nullptr) {
      return "http";
    }
    return value;
  }

  // The client's address; empty when the server cannot tell (all such clients share a throttle).
  std::string address() {
    const char* value = nullptr;
    if (request_->ServerSupportFunction(request_->ConnID, platform::HSE_REQ_GET_CLIENT_ADDRESS,
                                        nullptr, nullptr, &value) == 0 ||
        value == nullptr) {
      return {};
    }
    return value;
  }

  void setCookie(const std::string& value, const char* attributes) {
    // Over TLS the browser must never send the token in clear to the same name.
    std::string header = std::string("Set-Cookie: ") + kSessionCookieName + "=" + value +
                         "; Path=/QDX; HttpOnly; SameSite=Strict" +
                         (scheme() == "https" ? "; Secure" : "") + attributes;
    auto size = static_cast<std::uint32_t>(header.size());
    // Without the header the browser simply stays unaccepted and is asked again.
    (void)request_->ServerSupportFunction(request_->ConnID, platform::HSE_REQ_ADD_RESPONSE_HEADER,
                                          header.data(), &size, nullptr);
  }

  // Ends the request's session, here and in the browser.
  void withdrawSession() {
    if (token().empty()) return;
    WithdrawSession(token_);
    setCookie("", "; Max-Age=0");
    token_.clear();
  }

 private:
  static bool IsWellFormedToken(const char* value) {
    const std::size_t length = std::strlen(value);
    if (length != 2 * kSessionTokenBytes) return false;
    for (std::size_t i = 0; i < length; ++i) {
      const char c = value[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }

  platform::EXTENSION_CONTROL_BLOCK* request_;
  bool tokenRead_ = false;
  std::string token_;
};

// A password check's turn in its address's throttle (password_guard.h): awaited before the page
// lock is taken, since the wait may last seconds; ended once, as checked or not.
class CheckTurn {
 public:
  explicit CheckTurn(std::string address) : address_(std::move(address)) {}
  ~CheckTurn() { finish(CheckOutcome::notChecked); }
  CheckTurn(const CheckTurn&) = delete;
  CheckTurn& operator=(const CheckTurn&) = delete;

  void await() { granted_ = AwaitCheckTurn(address_); }
  bool granted() const { return granted_; }
  void finish(CheckOutcome outcome) {
    if (granted_) FinishCheck(address_, outcome);
    granted_ = false;
  }

 private:
  std::string address_;
  bool granted_ = false;
};

// A request made by another site's page. A browser that marks its requests (Sec-Fetch-Site,
// which no page script can set) is believed: cross-site and same-site are another site's. Its
// Origin alone would not do: under the pages' "no-referrer" policy a browser sends "null" as
// the Origin of the pages' own form posts. A browser without that mark is judged by its
// Origin, which must be this server. Clients that send neither header (scripts, command-line
// tools) are judged by the Host check of the server alone.
bool FromAnotherSite(PasswordRequest& request) {
  if (const char* site = request.header("Sec-Fetch-Site")) {
    return platform::EqualsIgnoringCase(site, "cross-site") ||
           platform::EqualsIgnoringCase(site, "same-site");
  }
  const char* origin = request.header("Origin");
  if (origin == nullptr) return false;
  const char* host = request.header("Host");
  return host == nullptr ||
         !platform::EqualsIgnoringCase(origin, request.scheme() + "://" + std::string(host));
}

// The first password question of the process: load the library and ask it once.
void AskLibraryOnce() {
  state::RequestState& page = state::requestState;
  if (page.passwordChecked) return;
  page.passwordChecked = true;
  if (managementLibrary == nullptr)
    managementLibrary = std::make_unique<diag::SystemManagementLibrary>();
  if (calls.loadManagementLibrary(managementLibrary.get(), nullptr, 0, 1) != 0) {
    page.mgmtLibraryReady = true;
    page.setupPasswordSet = calls.isSetupPasswordSet(managementLibrary.get());
  } else if (!managementLibrary->refusal().empty()) {
    platform::ShowMessageBox(
        "not loading the system-management library: " + managementLibrary->refusal(), "nvkqdxag");
  }
}

// The last step of the password flow: a submitted password checked by the management library.
void CheckSubmittedPassword(const RequestParameters& parameters, PasswordRequest& request,
                            CheckTurn& turn) {
  state::RequestState& page = state::requestState;
  std::int32_t correct = 0;
  // A check whose turn did not come is refused unchecked: a refusal is a rejection.
  if (turn.granted()) {
    std::string scrambled;
    (void)parameters.lookupParameter("PASSWORD", &scrambled, 1);  // absent: an empty value
    // A library that could not be made ready checks nothing: the password is refused, never
    // accepted unchecked.
    if (page.mgmtLibraryReady) {
      diag::PasswordKey key;
      std::string plain;
      const auto length =
          static_cast<std::uint16_t>(std::min<std::size_t>(scrambled.size(), 0xFFFF));
      key.unscramble(scrambled, &plain, length);
      unsigned char status = 0;
      const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
      const auto count = static_cast<std::uint32_t>(plain.size());
      correct = calls.changeLockState(managementLibrary.get(), bytes, count, 0, &status);
      if (correct != 0) {
        // The result of the second call is not used: the password is already known to be right.
        (void)calls.changeLockState(managementLibrary.get(), bytes, count, 1, &status);
      }
      Wipe(plain);
    }
    Wipe(scrambled);
    turn.finish(correct != 0 ? CheckOutcome::rightPassword : CheckOutcome::wrongPassword);
  }
  std::string token;
  if (correct != 0) token = IssueSession();
  if (!token.empty()) {
    request.setCookie(token, "");
    page.passwordAccepted = true;
    page.passwordPromptNeeded = false;
  } else {
    page.passwordAccepted = false;
    page.passwordPromptNeeded = true;
    page.passwordRejected = true;
  }
}

// The password is accepted per browser: passwordAccepted holds for a request that carries the
// token of a live session, and where the flow withdraws acceptance it ends that session only.
// Whether a password is set is the library's answer alone, asked on the first page request of
// any kind, so that no request text can make the agent believe one is set or not.
void RunPasswordFlow(const std::string& parameters, const std::string& pathInfo,
                     const RequestParameters& parsed, PasswordRequest& request, CheckTurn& turn) {
  state::RequestState& page = state::requestState;
  page.passwordRejected = false;
  AskLibraryOnce();
  page.passwordAccepted = IsLiveSession(request.token());
  if (page.setupPasswordSet == 0) {
    page.passwordPromptNeeded = false;
    return;
  }
  if (!page.lcMarker && !Contains(parameters, "PASSWORD")) {
    page.passwordPromptNeeded = false;
    page.passwordAccepted = false;
    request.withdrawSession();
    return;
  }
  // The prompt flag is process-wide but answers for this browser: an accepted one is never
  // prompted, and one that is not accepted does not inherit another's cleared prompt.
  if (state::runState.diagnosticsRunning) {
    page.passwordPromptNeeded = !page.passwordAccepted;
    return;
  }
  // The bare entry URL ("/QDX?LC") starts afresh: the browser is asked again. Only the entry
  // page itself does, not the comparison frames, which carry the same bare marker.
  if (parameters.size() == 2 && pathInfo.empty()) {
    page.passwordAccepted = false;
    request.withdrawSession();
  } else if (page.passwordAccepted) {
    page.passwordPromptNeeded = false;
    return;
  }
  if (!Contains(parameters, "PASSWORD")) {
    page.passwordPromptNeeded = false;
    return;
  }
  page.passwordPromptNeeded = true;
  page.blankTags = false;
  if (!Contains(parameters, "PASSWORD=")) return;
  CheckSubmittedPassword(parsed, request, turn);
}

// A page or frame asked for by a browser that has not entered the setup password: no option
// runs and no data shows. A page gets the entry's password prompt (the main page in "LC" mode,
// the prompt itself, or without a language the blank page whose jump-to script asks for it);
// anything else 401.
void RefuseWithoutPassword(platform::EXTENSION_CONTROL_BLOCK* request, const std::string& pathInfo,
                           const std::string& parameters, std::string_view rawPathInfo,
                           std::string_view rawTranslated) {
  const bool page = pathInfo.empty() || pathInfo == "/" || pathInfo.ends_with(".HTM") ||
                    pathInfo.ends_with(".HTML");
  if (!page) {
    std::uint32_t status = 401;
    (void)request->ServerSupportFunction(request->ConnID, platform::HSE_REQ_SEND_STATUS, nullptr,
                                         &status, nullptr);  // nothing else to send on failure
    return;
  }
  state::RequestState& flags = state::requestState;
  flags.lcMarker = true;
  flags.blankTags = !Contains(parameters, "LANG=");
  flags.passwordPromptNeeded = !flags.blankTags;
  // The page directory is the translated path without the path info; its main page is the
  // prompt's page.
  std::string mainPage(rawTranslated.substr(0, rawTranslated.size() - rawPathInfo.size()));
  if (!rawPathInfo.empty()) mainPage += std::string("/") + platform::kMainPageName;
  HandBack(request, platform::HSE_REQ_SEND_TEMPLATE, calls.tagTable, mainPage.c_str());
}

void HandleOptions(const std::string& parameters, const std::string& pathInfo) {
  state::RequestState& page = state::requestState;
  if (!Contains(pathInfo, "MONITOR") && !Contains(pathInfo, "INSPECT")) {
    if (!state::runState.diagnosticsRunning) {
      if (!Contains(parameters, "LANG=")) {
        page.blankTags = true;
        return;
      }
      page.blankTags = false;
      const std::size_t test = parameters.find("OPTION=TEST");
      if (test != std::string::npos) {
        // One byte more than the launch accepts, so that it sees an over-long selection and
        // refuses it rather than testing a cut list of devices.
        page.deviceSelection =
            parameters.substr(test + std::strlen("OPTION=TEST"), state::kMaxDeviceSelection + 1);
        (void)calls.startDiagnosticsRun(diag::RunKind::test);  // the outcome shows in the run state
      } else if (Contains(parameters, "OPTION=INSPECT")) {
        calls.applyRequestLanguage(parameters);
        (void)calls.startDiagnosticsRun(
            diag::RunKind::inspect);  // the outcome shows in the run state
      }
    } else if (Contains(parameters, "OPTION=CANCEL")) {
      page.cancelRequested = true;
    }
    return;
  }
  if (Contains(pathInfo, "INSPECT")) {
    (void)calls.startDiagnosticsRun(diag::RunKind::inspect);  // the outcome shows in the run state
  }
  page.blankTags = false;
}

}  // namespace

std::unique_ptr<diag::SystemManagementLibrary> managementLibrary;

bool SetupPasswordIsSet() {
  state::PageLockScope pageLock;
  AskLibraryOnce();
  return state::requestState.setupPasswordSet != 0;
}

void ReleaseManagementLibrary() {
  if (managementLibrary != nullptr) managementLibrary->unload();
  managementLibrary.reset();
}

DispatcherCalls DefaultDispatcherCalls() {
  return kDefaultCalls;
}

void SetDispatcherCallsForTesting(const DispatcherCalls* replacement) {
  calls = replacement != nullptr ? *replacement : kDefaultCalls;
  pendingBlankTagsClear.store(false);
}

std::string WithoutPasswordValues(std::string_view parameters) {
  std::string result;
  result.reserve(parameters.size());
  std::size_t start = 0;
  while (start <= parameters.size()) {
    std::size_t end = parameters.find_first_of("&?", start);
    if (end == std::string_view::npos) end = parameters.size();
    const std::string_view part = parameters.substr(start, end - start);
    const std::size_t equals = part.find('=');
    std::string name(part.substr(0, equals));
    (void)RequestParameters::urlDecode(&name);  // an undecodable name is compared as received
    if (equals != std::string_view::npos && name == "PASSWORD") {
      result += part.substr(0, equals + 1);
    } else {
      result += part;
    }
    if (end == parameters.size()) break;
    result += parameters[end];
    start = end + 1;
  }
  return result;
}

const char* GetRequestParameters(platform::EXTENSION_CONTROL_BLOCK* request) {
  const char* parameters = nullptr;
  (void)request->ServerSupportFunction(request->ConnID, platform::HSE_REQ_GET_PARAMETERS, nullptr,
                                       nullptr, &parameters);  // failure leaves null: none
  return parameters;
}

int HandleExtensionRequest(platform::EXTENSION_CONTROL_BLOCK* request) {
  const char* rawParameters = GetRequestParameters(request);
  std::string parameters = rawParameters != nullptr ? rawParameters : "";
  const char* rawPathInfo = request->lpszPathInfo != nullptr ? request->lpszPathInfo : "";
  const char* rawTranslated =
      request->lpszPathTranslated != nullptr ? request->lpszPathTranslated : "";
  std::string pathInfo = rawPathInfo;
  std::string translatedPath = rawTranslated;
  platform::UpperCaseAscii(parameters);
  platform::UpperCaseAscii(pathInfo);
  platform::UpperCaseAscii(translatedPath);
  const std::size_t carriageReturn = parameters.find('\r');
  if (carriageReturn != std::string::npos) parameters.resize(carriageReturn);
  const bool lcMarker = Contains(parameters, "LC");

  // The server's own spelling of the path goes back to it: names are found whatever their case,
  // and the upper-cased copy serves only for the word searches.
  if (Contains(translatedPath, ".GIF") || platform::PathExists(rawTranslated)) {
    // The "LC" marker of an untouched request is never read: the next page dispatch sets its
    // own before anything looks at it, so it is not stored here.
    pendingBlankTagsClear.store(true);
    HandBack(request, platform::HSE_REQ_SEND_URL_UNCHANGED, nullptr, rawTranslated);
    return 1;
  }

  PasswordRequest passwordRequest(request);
  // What would change anything: a run, a cancel, a new comparison, a password check.
  const bool changing = Contains(parameters, "OPTION=") || Contains(pathInfo, "INSPECT") ||
                        Contains(pathInfo, "MONITOR") || Contains(translatedPath, "CRMENU") ||
                        Contains(parameters, "PASSWORD=");
  if (changing && FromAnotherSite(passwordRequest)) {
    std::uint32_t status = 403;
    (void)request->ServerSupportFunction(request->ConnID, platform::HSE_REQ_SEND_STATUS, nullptr,
                                         &status, nullptr);  // nothing else to send on failure
    Wipe(parameters);
    return 1;
  }
  CheckTurn turn(passwordRequest.address());
  if (Contains(parameters, "PASSWORD=")) turn.await();

  state::PageLockScope pageLock;
  state::RequestState& page = state::requestState;
  if (pendingBlankTagsClear.exchange(false)) page.blankTags = false;
  page.lcMarker = lcMarker;

  RequestParameters parsed(parameters);
  RunPasswordFlow(parameters, pathInfo, parsed, passwordRequest, turn);
  if (page.setupPasswordSet != 0 && !page.passwordAccepted) {
    RefuseWithoutPassword(request, pathInfo, parameters, rawPathInfo, rawTranslated);
    Wipe(parameters);
    return 1;
  }

  if (Contains(translatedPath, "CRMENU")) calls.beginNewComparison();

  if (!parameters.empty()) {
    // A failed write of the settings file is ignored: the value is a record, nothing reads it
    // back to decide anything. The scrambled password is trivially reversible, so it is not
    // kept on disk.
    std::string recorded = WithoutPasswordValues(parameters);
    (void)platform::WritePrivateProfileStringA("SETTINGS", "RequestParams", recorded.c_str(),
                                               state::agentPaths.agentIniPath.c_str());
    Wipe(recorded);
  }

  HandleOptions(parameters, pathInfo);
  if (!state::runState.launchRefusal.empty()) {
    platform::ShowMessageBox(
        "not running the diagnostics program: " + state::runState.launchRefusal, "nvkqdxag");
    state::runState.launchRefusal.clear();
  }

  HandBack(request, platform::HSE_REQ_SEND_TEMPLATE, calls.tagTable, rawTranslated);
  Wipe(parameters);  // may hold a submitted password
  return 1;
}

int ReportExtensionVersion(platform::HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = 1;
  std::memset(version->lpszExtensionDesc, 0, sizeof version->lpszExtensionDesc);
  std::memcpy(version->lpszExtensionDesc, "QDX", 3);
  return 1;
}

int ReleaseExtension(std::uint32_t /*flags*/) {
  return 1;
}

}  // namespace web
