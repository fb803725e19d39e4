// The request entry of the web extension and its version and termination callbacks.
#include "web/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "compare/compare_pages.h"
#include "diag/launch.h"
#include "diag/mgmt_library.h"
#include "diag/run_state.h"
#include "host/agent_paths.h"
#include "pages/tag_table.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "web/request_parameters.h"
#include "web/request_state.h"
#include "web/strings.h"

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
    .beginNewComparison = &compare::BeginNewComparison,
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

// The last step of the password flow: a submitted password checked by the management library.
void CheckSubmittedPassword(const RequestParameters& parameters) {
  RequestState& state = requestState;
  std::string scrambled;
  (void)parameters.lookupParameter("PASSWORD", &scrambled, 1);  // absent: an empty value
  // A password that arrives before any request asked the library has nothing to be checked
  // with: it is refused, never accepted unchecked.
  std::int32_t correct = 0;
  if (state.managementLibrary != nullptr) {
    diag::PasswordKey key;
    std::string plain;
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(scrambled.size(), 0xFFFF));
    key.unscramble(scrambled, &plain, length);
    unsigned char status = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
    const auto count = static_cast<std::uint32_t>(plain.size());
    correct = calls.changeLockState(state.managementLibrary, bytes, count, 0, &status);
    if (correct != 0) {
      // The result of the second call is not used: the password is already known to be right.
      (void)calls.changeLockState(state.managementLibrary, bytes, count, 1, &status);
    }
    Wipe(plain);
  }
  Wipe(scrambled);
  if (correct != 0) {
    state.passwordAccepted = true;
    state.passwordPromptNeeded = false;
  } else {
    state.passwordAccepted = false;
    state.passwordPromptNeeded = true;
    state.passwordRejected = true;
  }
}

void RunPasswordFlow(const std::string& parameters, const RequestParameters& parsed) {
  RequestState& state = requestState;
  state.passwordRejected = false;
  if (!state.lcMarker) {
    if (!Contains(parameters, "PASSWORD")) {
      state.passwordPromptNeeded = false;
      state.passwordAccepted = false;
      return;
    }
    state.setupPasswordSet = 1;
  } else {
    if (!state.passwordChecked) {
      state.passwordChecked = true;
      if (state.managementLibrary == nullptr) {
        state.managementLibrary = new diag::SystemManagementLibrary();
      }
      if (calls.loadManagementLibrary(state.managementLibrary, nullptr, 0, 1) != 0) {
        state.mgmtLibraryReady = true;
        state.setupPasswordSet = calls.isSetupPasswordSet(state.managementLibrary);
      }
    }
    if (state.setupPasswordSet == 0) return;
  }
  if (diag::runState.diagnosticsRunning) return;
  if (parameters.size() == 2) {
    state.passwordAccepted = false;
  } else if (state.passwordAccepted) {
    return;
  }
  if (!Contains(parameters, "PASSWORD")) {
    state.passwordPromptNeeded = false;
    return;
  }
  state.passwordPromptNeeded = true;
  state.blankTags = false;
  if (!Contains(parameters, "PASSWORD=")) return;
  CheckSubmittedPassword(parsed);
}

void HandleOptions(const std::string& parameters, const std::string& pathInfo) {
  RequestState& state = requestState;
  if (!Contains(pathInfo, "MONITOR") && !Contains(pathInfo, "INSPECT")) {
    if (!diag::runState.diagnosticsRunning) {
      if (!Contains(parameters, "LANG=")) {
        state.blankTags = true;
        return;
      }
      state.blankTags = false;
      const std::size_t test = parameters.find("OPTION=TEST");
      if (test != std::string::npos) {
        // One byte more than the launch accepts, so that it sees an over-long selection and
        // refuses it rather than testing a cut list of devices.
        state.deviceSelection =
            parameters.substr(test + std::strlen("OPTION=TEST"), kMaxDeviceSelection + 1);
        (void)calls.startDiagnosticsRun(false);  // the outcome shows in the run state
      } else if (Contains(parameters, "OPTION=INSPECT")) {
        calls.applyRequestLanguage(parameters);
        (void)calls.startDiagnosticsRun(true);  // the outcome shows in the run state
      }
    } else if (Contains(parameters, "OPTION=CANCEL")) {
      state.cancelRequested = true;
    }
    return;
  }
  if (Contains(pathInfo, "INSPECT")) {
    (void)calls.startDiagnosticsRun(true);  // the outcome shows in the run state
  }
  state.blankTags = false;
}

}  // namespace

DispatcherCalls DefaultDispatcherCalls() {
  return kDefaultCalls;
}

void SetDispatcherCallsForTesting(const DispatcherCalls* replacement) {
  calls = replacement != nullptr ? *replacement : kDefaultCalls;
  pendingBlankTagsClear.store(false);
}

void UpperCaseAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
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
  UpperCaseAscii(parameters);
  UpperCaseAscii(pathInfo);
  UpperCaseAscii(translatedPath);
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

  PageLockScope pageLock;
  RequestState& state = requestState;
  if (pendingBlankTagsClear.exchange(false)) state.blankTags = false;
  state.lcMarker = lcMarker;

  if (Contains(translatedPath, "CRMENU")) calls.beginNewComparison();

  RequestParameters parsed(parameters);

  if (!parameters.empty()) {
    // A failed write of the settings file is ignored: the value is a record, nothing reads it
    // back to decide anything.
    (void)platform::WritePrivateProfileStringA("SETTINGS", "RequestParams", parameters.c_str(),
                                               host::agentPaths.agentIniPath.c_str());
  }

  RunPasswordFlow(parameters, parsed);
  HandleOptions(parameters, pathInfo);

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
