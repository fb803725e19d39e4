// The request entry: hand-back choice, request state, options, password flow and parallel use.
#include "web/dispatcher.h"

#include "platform/ascii.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/launch.h"
#include "diag/mgmt_library.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "tests/support/test_support.h"
#include "web/password_guard.h"
#include "web/request_parameters.h"

namespace {

using testing_support::AgentSandbox;

// ---- What the fake calls saw -----------------------------------------------------------------

struct CallLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }
};

CallLog callLog;

// The calls a request made beyond asking the library whether a password is set, which every
// first page request of a process does.
std::vector<std::string> OptionCalls() {
  std::vector<std::string> calls = callLog.take();
  std::erase_if(calls, [](const std::string& call) {
    return call.rfind("load:", 0) == 0 || call == "passwordSet";
  });
  return calls;
}

// The fake system-management library.
struct FakeLibrary {
  std::int32_t loadResult = 1;
  std::int32_t passwordSet = 1;
  std::string correctPassword = "ABC";
};
FakeLibrary fakeLibrary;

const platform::TagTableEntry fakeTagTable[1] = {{nullptr, nullptr}};

bool FakeStartRun(diag::RunKind kind) {
  callLog.add(kind == diag::RunKind::inspect ? "inspect" : "test");
  return true;
}
void FakeApplyLanguage(std::string_view parameters) {
  callLog.add("language:" + std::string(parameters));
}
void FakeBeginComparison() {
  callLog.add("comparison");
}
std::int32_t FakeLoad(diag::SystemManagementLibrary* library, const char* path, std::int32_t a,
                      std::int32_t b) {
  callLog.add(std::string("load:") + (library != nullptr ? "object" : "null") + ":" +
              (path != nullptr ? path : "nopath") + ":" + std::to_string(a) + ":" +
              std::to_string(b));
  return fakeLibrary.loadResult;
}
std::int32_t FakePasswordSet(diag::SystemManagementLibrary*) {
  callLog.add("passwordSet");
  return fakeLibrary.passwordSet;
}
std::int32_t FakeChangeLockState(diag::SystemManagementLibrary*, const unsigned char* text,
                                 std::uint32_t length, std::int32_t mode, unsigned char* status) {
  const std::string plain(reinterpret_cast<const char*>(text), length);
  callLog.add("lock" + std::to_string(mode) + ":" + plain + ":status" + std::to_string(*status));
  return plain == fakeLibrary.correctPassword ? 1 : 0;
}

web::DispatcherCalls FakeCalls() {
  return web::DispatcherCalls{
      .startDiagnosticsRun = &FakeStartRun,
      .applyRequestLanguage = &FakeApplyLanguage,
      .beginNewComparison = &FakeBeginComparison,
      .loadManagementLibrary = &FakeLoad,
      .isSetupPasswordSet = &FakePasswordSet,
      .changeLockState = &FakeChangeLockState,
      .tagTable = fakeTagTable,
  };
}

// ---- A request as the server hands it over ---------------------------------------------------

struct FakeRequest {
  const char* parameters = nullptr;
  std::string pathInfo;
  std::string translatedPath;
  // What the request was handed back with.
  std::uint32_t code = 0;
  const void* buffer = nullptr;
  std::uint32_t size = 0;
  std::string data;
  int handBacks = 0;
  // The browser's session cookie (empty: none), the client's address, the headers added.
  std::string sessionCookie;
  std::string clientAddress = "10.0.0.1";
  std::vector<std::string> headers;
  // The request's own headers (name as asked for, any case) and the connection's scheme.
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::string scheme = "http";
  // The status sent instead of a page (0: none).
  std::uint32_t status = 0;
  platform::EXTENSION_CONTROL_BLOCK block{};
};

int FakeSupport(platform::HCONN connection, std::uint32_t code, void* buffer, std::uint32_t* size,
                void* data) {
  auto* request = static_cast<FakeRequest*>(connection);
  if (code == platform::HSE_REQ_GET_PARAMETERS) {
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, nullptr);
    *static_cast<const char**>(data) = request->parameters;
    return 1;
  }
  if (code == platform::HSE_REQ_GET_COOKIE) {
    const bool ours = std::string(static_cast<const char*>(buffer)) == web::kSessionCookieName;
    *static_cast<const char**>(data) =
        ours && !request->sessionCookie.empty() ? request->sessionCookie.c_str() : nullptr;
    return 1;
  }
  if (code == platform::HSE_REQ_GET_CLIENT_ADDRESS) {
    *static_cast<const char**>(data) = request->clientAddress.c_str();
    return 1;
  }
  if (code == platform::HSE_REQ_ADD_RESPONSE_HEADER) {
    request->headers.emplace_back(static_cast<const char*>(buffer));
    return 1;
  }
  if (code == platform::HSE_REQ_GET_HEADER) {
    const char* value = nullptr;
    for (const auto& [name, text] : request->requestHeaders) {
      if (platform::EqualsIgnoringCase(name, static_cast<const char*>(buffer)))
        value = text.c_str();
    }
    *static_cast<const char**>(data) = value;
    return 1;
  }
  if (code == platform::HSE_REQ_GET_SCHEME) {
    *static_cast<const char**>(data) = request->scheme.c_str();
    return 1;
  }
  if (code == platform::HSE_REQ_SEND_STATUS) {
    request->status = *size;
    ++request->handBacks;
    return 1;
  }
  request->code = code;
  request->buffer = buffer;
  request->size = *size;
  request->data = static_cast<const char*>(data);
  ++request->handBacks;
  return 1;
}

void Dispatch(FakeRequest& request) {
  request.block.cbSize = sizeof request.block;
  request.block.ConnID = &request;
  request.block.lpszPathInfo = request.pathInfo.c_str();
  request.block.lpszPathTranslated = request.translatedPath.c_str();
  request.block.ServerSupportFunction = &FakeSupport;
  EXPECT_EQ(web::HandleExtensionRequest(&request.block), 1);
  EXPECT_EQ(request.handBacks, 1);
}

void ResetRequestState() {
  web::ResetPasswordGuardForTesting();
  web::managementLibrary.reset();
  state::requestState = state::RequestState{};
  state::runState = state::RunState{};
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    ResetRequestState();
    const web::DispatcherCalls calls = FakeCalls();
    web::SetDispatcherCallsForTesting(&calls);
    // Most requests here are those of a machine without a setup password; the password tests
    // set one.
    fakeLibrary = FakeLibrary{.passwordSet = 0};
    callLog.take();
  }
  ~DispatcherTest() override {
    web::SetDispatcherCallsForTesting(nullptr);
    ResetRequestState();
  }

  // A page request under the agent's page directory.
  FakeRequest Page(const char* parameters, std::string pathInfo = "") {
    FakeRequest request;
    request.parameters = parameters;
    request.pathInfo = pathInfo;
    request.translatedPath =
        sandbox_.agentDirectory() + "html/QDX" + (pathInfo.empty() ? "/NVKQDXWA.HTM" : pathInfo);
    return request;
  }

  std::string StoredRequestParams() {
    return platform::ReadProfileString("SETTINGS", "RequestParams", state::agentPaths.agentIniPath);
  }

  AgentSandbox sandbox_;
};

// ---- Hand-back, flags and calls as a table ---------------------------------------------------

struct RequestCase {
  const char* name;
  const char* parameters;  // null: the server has none
  const char* pathInfo;
  bool testRunning;
  // Expected:
  bool blankTags;  // starting from true
  bool cancelRequested;
  const char* deviceSelection;
  std::vector<std::string> calls;
  const char* storedParameters;  // "RequestParams" afterwards
};

TEST_F(DispatcherTest, PageRequestsSetTheFlagsAndMakeTheCalls) {
  const RequestCase cases[] = {
      {"empty parameters", nullptr, "", false, true, false, "", {}, ""},
      {"without LANG=", "URL=X", "", false, true, false, "", {}, "URL=X"},
      {"with LANG=", "lang=en", "", false, false, false, "", {}, "LANG=EN"},
      {"test and inspect: only the test",
       "LANG=EN&OPTION=TEST&d1&d3&end&OPTION=INSPECT",
       "",
       false,
       false,
       false,
       "&D1&D3&END&OPTION=INSPECT",
       {"test"},
       "LANG=EN&OPTION=TEST&D1&D3&END&OPTION=INSPECT"},
      {"inspect applies the language first",
       "LANG=de&URL=x&OPTION=INSPECT",
       "",
       false,
       false,
       false,
       "",
       {"language:LANG=DE&URL=X&OPTION=INSPECT", "inspect"},
       "LANG=DE&URL=X&OPTION=INSPECT"},
      {"cancel without a run does nothing",
       "LANG=EN&OPTION=CANCEL",
       "",
       false,
       false,
       false,
       "",
       {},
       "LANG=EN&OPTION=CANCEL"},
      {"cancel with a run; the test option is ignored",
       "LANG=EN&OPTION=CANCEL&OPTION=TEST&D1",
       "",
       true,
       true,
       true,
       "",
       {},
       "LANG=EN&OPTION=CANCEL&OPTION=TEST&D1"},
      {"a run leaves blankTags alone",
       "LANG=EN&OPTION=INSPECT",
       "",
       true,
       true,
       false,
       "",
       {},
       "LANG=EN&OPTION=INSPECT"},
      {"carriage return cuts the parameters",
       "LANG=EN\r&OPTION=INSPECT",
       "",
       false,
       false,
       false,
       "",
       {},
       "LANG=EN"},
      {"carriage return first: empty",
       "\rLANG=EN&OPTION=INSPECT",
       "",
       false,
       true,
       false,
       "",
       {},
       ""},
      {"monitor page", nullptr, "/Monitor.htm", false, false, false, "", {}, ""},
      {"inspect page, even during a run",
       nullptr,
       "/inspect.htm",
       true,
       false,
       false,
       "",
       {"inspect"},
       ""},
      {"comparison menu",
       "LANG=EN",
       "/CRMenu.htm",
       false,
       false,
       false,
       "",
       {"comparison"},
       "LANG=EN"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRequestState();
    (void)platform::WritePrivateProfileStringA("SETTINGS", nullptr, nullptr,
                                               state::agentPaths.agentIniPath.c_str());
    state::runState.diagnosticsRunning = c.testRunning;
    FakeRequest request = Page(c.parameters, c.pathInfo);
    Dispatch(request);

    EXPECT_EQ(request.code, platform::HSE_REQ_SEND_TEMPLATE);
    EXPECT_EQ(request.buffer, fakeTagTable);
    EXPECT_EQ(request.data, request.translatedPath);
    EXPECT_EQ(request.size, request.translatedPath.size());
    EXPECT_EQ(state::requestState.blankTags, c.blankTags);
    EXPECT_EQ(state::requestState.cancelRequested, c.cancelRequested);
    EXPECT_EQ(state::requestState.deviceSelection, c.deviceSelection);
    EXPECT_EQ(OptionCalls(), c.calls);
    EXPECT_EQ(StoredRequestParams(), c.storedParameters);
  }
}

// The record of the parameters is a file write: a view that repeats the last parameters leaves
// the file as it is (no new file renamed over it), and a different one records itself.
TEST_F(DispatcherTest, RepeatedViewsLeaveTheSettingsFileUntouched) {
  const auto identity = [] {
    struct stat info {};
    EXPECT_EQ(::stat(state::agentPaths.agentIniPath.c_str(), &info), 0);
    return std::pair(info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1'000'000'000LL);
  };
  FakeRequest first = Page("LANG=EN");
  Dispatch(first);
  const auto recorded = identity();
  for (int view = 0; view < 20; ++view) {
    FakeRequest again = Page("lang=en");
    Dispatch(again);
  }
  EXPECT_EQ(identity(), recorded);
  EXPECT_EQ(StoredRequestParams(), "LANG=EN");

  FakeRequest other = Page("LANG=DE");
  Dispatch(other);
  EXPECT_NE(identity().first, recorded.first);
  EXPECT_EQ(StoredRequestParams(), "LANG=DE");
}

TEST_F(DispatcherTest, LcMarkerFollowsEachPageRequest) {
  const struct {
    const char* parameters;
    bool lcMarker;
  } cases[] = {
      {"LC", true}, {"lang=en&lc", true}, {"LANG=EN", false}, {nullptr, false}, {"x=1\rLC", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters != nullptr ? c.parameters : "(null)");
    FakeRequest request = Page(c.parameters);
    Dispatch(request);
    EXPECT_EQ(state::requestState.lcMarker, c.lcMarker);
  }
}

TEST_F(DispatcherTest, DeviceSelectionKeepsOneByteMoreThanTheLaunchAccepts) {
  std::string parameters = "LANG=EN&OPTION=TEST";
  parameters += std::string(state::kMaxDeviceSelection + 50, 'D');
  FakeRequest request = Page(parameters.c_str());
  Dispatch(request);
  EXPECT_EQ(state::requestState.deviceSelection.size(), state::kMaxDeviceSelection + 1);
  EXPECT_EQ(OptionCalls(), std::vector<std::string>{"test"});
}

// ---- Untouched hand-backs --------------------------------------------------------------------

TEST_F(DispatcherTest, ImagesAndExistingFilesGoBackUntouched) {
  std::filesystem::create_directories(sandbox_.agentDirectory() + "html/QDX/sub");
  testing_support::WriteFile(sandbox_.agentDirectory() + "html/QDX/Plain.htm", "x");
  const struct {
    const char* name;
    std::string translatedPath;
  } cases[] = {
      {"GIF in lower case, missing", sandbox_.agentDirectory() + "html/QDX/images/logo.gif"},
      {"GIF in mixed case", sandbox_.agentDirectory() + "html/QDX/Ok.GiF"},
      {"existing file", sandbox_.agentDirectory() + "html/QDX/Plain.htm"},
      {"existing file named in another case", sandbox_.agentDirectory() + "html/QDX/PLAIN.HTM"},
      {"existing directory", sandbox_.agentDirectory() + "html/QDX/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest request;
    request.parameters = "LC&LANG=EN&OPTION=INSPECT&PASSWORD=X";
    request.pathInfo = "/inspect/x.gif";
    request.translatedPath = c.translatedPath;
    Dispatch(request);
    EXPECT_EQ(request.code, platform::HSE_REQ_SEND_URL_UNCHANGED);
    EXPECT_EQ(request.buffer, nullptr);
    EXPECT_EQ(request.data, c.translatedPath);
    EXPECT_EQ(request.size, c.translatedPath.size());
    // Nothing else happens for such a request: no calls, no password flow, no settings write.
    EXPECT_TRUE(OptionCalls().empty());
    EXPECT_FALSE(state::requestState.lcMarker);
    EXPECT_FALSE(state::requestState.passwordPromptNeeded);
    EXPECT_EQ(StoredRequestParams(), "");
  }
}

TEST_F(DispatcherTest, AnImageClearsBlankTagsBeforeTheNextPage) {
  // During a run a page without "OPTION=CANCEL" leaves blankTags as it was, so only the image
  // can have cleared it.
  state::runState.diagnosticsRunning = true;
  ASSERT_TRUE(state::requestState.blankTags);
  FakeRequest image;
  image.translatedPath = sandbox_.agentDirectory() + "html/QDX/bar.gif";
  Dispatch(image);
  FakeRequest page = Page("LANG=EN");
  Dispatch(page);
  EXPECT_FALSE(state::requestState.blankTags);

  // A page that sets blankTags itself wins over an earlier image: the image came first.
  state::runState.diagnosticsRunning = false;
  FakeRequest secondImage;
  secondImage.translatedPath = image.translatedPath;
  Dispatch(secondImage);
  FakeRequest blankPage = Page("URL=X");
  Dispatch(blankPage);
  EXPECT_TRUE(state::requestState.blankTags);
}

// ---- The password flow -----------------------------------------------------------------------

// "ABC" scrambled with the key (3, 6, 1, 5, 2), and "ABD".
constexpr const char* kRightPassword = "LC&LANG=EN&PASSWORD=DHD";
constexpr const char* kWrongPassword = "LC&LANG=EN&PASSWORD=DHE";

// A browser: its client address and the session cookie the agent gave it.
struct Browser {
  std::string address;
  std::string cookie;

  // Keeps or drops the session cookie as the response's Set-Cookie headers say.
  void take(const FakeRequest& request) {
    for (const std::string& header : request.headers) {
      const std::string prefix = std::string("Set-Cookie: ") + web::kSessionCookieName + "=";
      ASSERT_EQ(header.rfind(prefix, 0), 0u) << header;
      EXPECT_NE(header.find("; HttpOnly"), std::string::npos) << header;
      EXPECT_NE(header.find("; SameSite=Strict"), std::string::npos) << header;
      EXPECT_NE(header.find("; Path=/QDX"), std::string::npos) << header;
      const std::size_t end = header.find(';');
      cookie = header.substr(prefix.size(), end - prefix.size());
      if (header.find("Max-Age=0") != std::string::npos) {
        EXPECT_EQ(cookie, "");
        cookie.clear();
      }
    }
  }
};

struct PasswordStep {
  const char* parameters;
  bool testRunning;
  // Expected afterwards:
  std::vector<std::string> calls;
  std::int32_t setupPasswordSet;
  bool promptNeeded;
  bool accepted;
  bool rejected;
  // The browser that sends the request.
  int browser = 0;
};

std::uint32_t fakeTick = 0;
std::uint32_t FakeTickCount() {
  return fakeTick;
}
// A check that waits for its turn sleeps through the platform: here that moves the clock on.
void FakeSleep(std::uint32_t milliseconds) {
  fakeTick += milliseconds;
}

class PasswordFlowTest : public DispatcherTest {
 protected:
  PasswordFlowTest() {
    fakeLibrary.passwordSet = 1;
    // Near the wrap of the 32-bit tick count, which the guard's clock must survive.
    fakeTick = 0xFFFFFFFFu - 90'000;
    static const platform::ClockForTesting clock{&FakeTickCount, &FakeSleep};
    platform::SetClockForTesting(&clock);
    web::ResetPasswordGuardForTesting();
  }
  ~PasswordFlowTest() override { platform::SetClockForTesting(nullptr); }
  void Advance(std::uint32_t milliseconds) { fakeTick += milliseconds; }

  FakeRequest Send(const char* parameters, int browser = 0) {
    FakeRequest request = Page(parameters);
    request.clientAddress = browsers_[browser].address;
    request.sessionCookie = browsers_[browser].cookie;
    Dispatch(request);
    browsers_[browser].take(request);
    return request;
  }

  void Run(const std::vector<PasswordStep>& steps) {
    int index = 0;
    for (const PasswordStep& step : steps) {
      SCOPED_TRACE("step " + std::to_string(index++) + ": " + step.parameters + " from browser " +
                   std::to_string(step.browser));
      state::runState.diagnosticsRunning = step.testRunning;
      Send(step.parameters, step.browser);
      EXPECT_EQ(callLog.take(), step.calls);
      EXPECT_EQ(state::requestState.setupPasswordSet, step.setupPasswordSet);
      EXPECT_EQ(state::requestState.passwordPromptNeeded, step.promptNeeded);
      EXPECT_EQ(state::requestState.passwordAccepted, step.accepted);
      EXPECT_EQ(state::requestState.passwordRejected, step.rejected);
    }
  }

  Browser browsers_[3] = {{"10.0.0.1", ""}, {"10.0.0.2", ""}, {"10.0.0.3", ""}};
};

const std::string kLoad = "load:object:nopath:0:1";
const std::string kRightChecked[] = {"lock0:ABC:status0", "lock1:ABC:status0"};

TEST_F(PasswordFlowTest, PasswordSetThenRefusedThenAccepted) {
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false},
      {kWrongPassword, false, {"lock0:ABD:status0"}, 1, true, false, true},
      {kRightPassword, false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false},
      // Accepted: later requests with "LC" change nothing, another password is not checked.
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false},
      {kWrongPassword, false, {}, 1, false, true, false},
      {"LC&LANG=EN&OPTION=INSPECT",
       false,
       {"language:LC&LANG=EN&OPTION=INSPECT", "inspect"},
       1,
       false,
       true,
       false},
      // The bare entry URL withdraws the acceptance without a prompt.
      {"LC", false, {}, 1, false, false, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false},
      // During a run nothing changes, not even with a password.
      {kRightPassword, true, {}, 1, true, false, false},
      // Without "LC" and "PASSWORD" acceptance is cleared, also during a run: the page is the
      // prompt.
      {"LANG=EN", true, {}, 1, true, false, false},
      // "PASSWORD" without "LC" continues as with "LC": the prompt, then the check.
      {"LANG=EN&URL=X&OPTION=PASSWORD", false, {}, 1, true, false, false},
      {"LANG=EN&PASSWORD=DHD", false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false},
      // A request without "LC" and without "PASSWORD" ends the session, and starts nothing.
      {"LANG=EN&OPTION=TEST&D1&END", false, {}, 1, true, false, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false},
  });
  EXPECT_NE(web::managementLibrary, nullptr);
  EXPECT_TRUE(state::requestState.mgmtLibraryReady);
  EXPECT_TRUE(state::requestState.passwordChecked);
  EXPECT_EQ(web::SessionCount(), 0u);
}

// While a run lasts the password is never checked: a browser accepted before the run goes on
// unprompted, another one is shown the prompt and what it submits is not looked at.
TEST_F(PasswordFlowTest, DuringARunOnlyTheAcceptedBrowserIsLetIn) {
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false, 0},
      {kRightPassword, false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false, 0},
      {"LC&LANG=EN&OPTION=PASSWORD", true, {}, 1, false, true, false, 0},
      {"LC&LANG=EN", true, {}, 1, false, true, false, 0},
      {"LC&LANG=EN&OPTION=PASSWORD", true, {}, 1, true, false, false, 1},
      {kRightPassword, true, {}, 1, true, false, false, 1},
      {kWrongPassword, true, {}, 1, true, false, false, 1},
      {"LC&LANG=EN", true, {}, 1, true, false, false, 1},
      {"LC&LANG=EN", true, {}, 1, false, true, false, 0},
  });
  EXPECT_TRUE(browsers_[1].cookie.empty());
}

TEST_F(PasswordFlowTest, NoPasswordSetAsksNothing) {
  fakeLibrary.passwordSet = 0;
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 0, false, false, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 0, false, false, false},
      {kRightPassword, false, {}, 0, false, false, false},
  });
}

TEST_F(PasswordFlowTest, UnusableLibraryAsksNothingAndIsAskedOnce) {
  fakeLibrary.loadResult = 0;
  Run({
      {"LC", false, {kLoad}, 0, false, false, false},
      {"LC", false, {}, 0, false, false, false},
      {kRightPassword, false, {}, 0, false, false, false},
      // No request text makes a password required that the library did not report.
      {"LANG=EN&PASSWORD=DHD", false, {}, 0, false, false, false},
  });
  EXPECT_FALSE(state::requestState.mgmtLibraryReady);
  EXPECT_TRUE(state::requestState.passwordChecked);
}

// Only the library's own answer makes a password required: a submitted password, with or
// without "LC", before or after the first "LC" request, neither sets nor checks one.
TEST_F(PasswordFlowTest, SubmittedPasswordsNeverMakeAPasswordRequired) {
  fakeLibrary.passwordSet = 0;
  Run({
      {"LANG=EN&PASSWORD=DHE", false, {kLoad, "passwordSet"}, 0, false, false, false},
      {"LANG=EN&PASSWORD=DHD", false, {}, 0, false, false, false},
      {"PASSWORD", false, {}, 0, false, false, false},
      {"LC&LANG=EN&OPTION=INSPECT",
       false,
       {"language:LC&LANG=EN&OPTION=INSPECT", "inspect"},
       0,
       false,
       false,
       false},
  });
}

// With a password set, the first request of the process may come without "LC": the library is
// asked there, and its password is checked.
TEST_F(PasswordFlowTest, PasswordBeforeAnyLcRequestAsksTheLibraryAndIsChecked) {
  Run({
      {"LANG=EN&PASSWORD=DHE",
       false,
       {kLoad, "passwordSet", "lock0:ABD:status0"},
       1,
       true,
       false,
       true},
  });
  Advance(static_cast<std::uint32_t>(web::kFirstCheckDelayMs));
  Run({
      {"LANG=EN&PASSWORD=DHD", false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false},
  });
}

TEST_F(PasswordFlowTest, WrongPasswordStartsNothing) {
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  FakeRequest request = Send("LC&LANG=EN&PASSWORD=DHE&OPTION=INSPECT");
  EXPECT_EQ(callLog.take(), (std::vector<std::string>{"lock0:ABD:status0"}));
  EXPECT_TRUE(state::requestState.passwordRejected);
  EXPECT_TRUE(state::requestState.passwordPromptNeeded);
  EXPECT_FALSE(state::requestState.passwordAccepted);
  EXPECT_FALSE(state::requestState.blankTags);
  EXPECT_TRUE(request.headers.empty()) << "no session for a wrong password";
}

TEST_F(PasswordFlowTest, EncodedPasswordIsDecodedAfterUpperCasing) {
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  // "%44" decodes to "D"; lower-case letters were upper-cased before decoding.
  Send("LC&password=%44h%44");
  EXPECT_EQ(callLog.take(), (std::vector<std::string>{kRightChecked[0], kRightChecked[1]}));
  EXPECT_TRUE(state::requestState.passwordAccepted);
}

// Acceptance belongs to the browser that entered the password.
TEST_F(PasswordFlowTest, AcceptanceIsPerBrowserSession) {
  browsers_[1].address = browsers_[0].address;
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false, 0},
      {kRightPassword, false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false, 0},
      // Another browser is still asked, even from the same address.
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false, 1},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false, 0},
      // The bare entry URL of browser 1 leaves browser 0's session alone...
      {"LC", false, {}, 1, false, false, false, 1},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false, 0},
      // ...and that of browser 0 ends it.
      {"LC", false, {}, 1, false, false, false, 0},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false, 0},
  });
  EXPECT_TRUE(browsers_[0].cookie.empty());
}

TEST_F(PasswordFlowTest, ForgedWithdrawnOrMalformedTokensAreNotAccepted) {
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false},
      {kRightPassword, false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false},
  });
  const std::string token = browsers_[0].cookie;
  ASSERT_EQ(token.size(), 2 * web::kSessionTokenBytes);
  // A live token with its last or its first digit changed: every digit counts.
  std::string lastChanged = token;
  lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';
  std::string firstChanged = token;
  firstChanged.front() = firstChanged.front() == 'f' ? 'e' : 'f';
  const std::string forged[] = {std::string(token.size(), '0'),
                                token.substr(1),
                                token + "0",
                                std::string(token.size(), 'G'),
                                "",
                                lastChanged,
                                firstChanged};
  for (const std::string& cookie : forged) {
    SCOPED_TRACE(cookie);
    browsers_[1].cookie = cookie;
    Send("LC&LANG=EN&OPTION=PASSWORD", 1);
    EXPECT_FALSE(state::requestState.passwordAccepted);
    EXPECT_TRUE(state::requestState.passwordPromptNeeded);
  }
  // A copied live token is the session itself; once withdrawn it admits nobody.
  browsers_[1].cookie = token;
  Send("LC", 0);
  Send("LC&LANG=EN&OPTION=PASSWORD", 1);
  EXPECT_FALSE(state::requestState.passwordAccepted);
}

using PasswordClockTest = PasswordFlowTest;

// Each wrong password delays the next check of its address: 1 s, then twice as long each time,
// at most 30 s. Nothing is ever locked out: the right password, sent after many wrong ones, waits
// its turn and gets in, and then the address starts afresh.
TEST_F(PasswordClockTest, WrongPasswordsDelayTheNextCheckOfThatAddressOnly) {
  const std::vector<std::string> wrong = {"lock0:ABD:status0"};
  const std::vector<std::string> right = {kRightChecked[0], kRightChecked[1]};
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  const std::uint32_t expectedWaits[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (const std::uint32_t expected : expectedWaits) {
    const std::uint32_t before = fakeTick;
    Run({{kWrongPassword, false, wrong, 1, true, false, true}});
    const std::uint32_t waited = fakeTick - before;
    EXPECT_GE(waited, expected);
    EXPECT_LT(waited, expected + 100) << "checked as soon as the delay had passed";
  }
  // Another address is checked at once.
  std::uint32_t before = fakeTick;
  Run({{kRightPassword, false, right, 1, false, true, false, 1}});
  EXPECT_EQ(fakeTick, before);
  // The right password from the delayed address: checked after its wait, and accepted.
  before = fakeTick;
  Run({{kRightPassword, false, right, 1, false, true, false, 0}});
  EXPECT_GE(fakeTick - before, 30000u);
  // Accepted: the address's delays are forgotten.
  Run({{"LC", false, {}, 1, false, false, false, 0}});
  before = fakeTick;
  Run({{kWrongPassword, false, wrong, 1, true, false, true, 0}});
  EXPECT_EQ(fakeTick, before);
}

TEST_F(PasswordClockTest, AddressesOfOneIpv6NetworkShareTheirDelay) {
  EXPECT_EQ(web::ThrottleKey("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(web::ThrottleKey("2001:DB8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(web::ThrottleKey("::ffff:10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(web::ThrottleKey("10.0.0.7"), "10.0.0.7");
  browsers_[0].address = "2001:db8:1:2::1";
  browsers_[1].address = "2001:db8:1:2:ffff:ffff:ffff:ffff";
  browsers_[2].address = "2001:db8:1:3::1";
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  Run({{kWrongPassword, false, {"lock0:ABD:status0"}, 1, true, false, true, 0}});
  std::uint32_t before = fakeTick;
  Run({{kWrongPassword, false, {"lock0:ABD:status0"}, 1, true, false, true, 1}});
  EXPECT_GE(fakeTick - before, 1000u) << "another address of the same /64 waits too";
  before = fakeTick;
  Run({{kWrongPassword, false, {"lock0:ABD:status0"}, 1, true, false, true, 2}});
  EXPECT_EQ(fakeTick, before) << "the next /64 does not";
}

// A full table keeps every record with a pending delay (dropping one would forget its delay):
// a new address waits until a record may go, then is checked.
TEST_F(PasswordClockTest, PendingDelaysOutliveAFullTable) {
  for (std::size_t i = 0; i < web::kMaxClients; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(web::AwaitCheckTurn(address));
    web::FinishCheck(address, web::CheckOutcome::wrongPassword);
  }
  EXPECT_EQ(web::PendingCheckDelay("10.1.0.0"), web::kFirstCheckDelayMs);
  const std::uint32_t before = fakeTick;
  ASSERT_TRUE(web::AwaitCheckTurn("10.2.0.1"));
  EXPECT_GE(fakeTick - before, web::kFirstCheckDelayMs);
  web::FinishCheck("10.2.0.1", web::CheckOutcome::notChecked);
  // The first addresses' delays were served, not forgotten: a new failure doubles them.
  ASSERT_TRUE(web::AwaitCheckTurn("10.1.0.1"));
  web::FinishCheck("10.1.0.1", web::CheckOutcome::wrongPassword);
  EXPECT_EQ(web::PendingCheckDelay("10.1.0.1"), 2 * web::kFirstCheckDelayMs);
}

// Checks of one address run one at a time; one that cannot get its turn in time is refused
// unchecked, which counts as nothing.
TEST_F(PasswordClockTest, ChecksOfOneAddressRunOneAtATime) {
  ASSERT_TRUE(web::AwaitCheckTurn("10.0.0.9"));
  const std::uint32_t before = fakeTick;
  EXPECT_FALSE(web::AwaitCheckTurn("10.0.0.9"));
  EXPECT_GE(fakeTick - before, web::kMaxCheckWaitMs);
  web::FinishCheck("10.0.0.9", web::CheckOutcome::notChecked);
  EXPECT_EQ(web::PendingCheckDelay("10.0.0.9"), 0u);
  EXPECT_TRUE(web::AwaitCheckTurn("10.0.0.9"));
  web::FinishCheck("10.0.0.9", web::CheckOutcome::rightPassword);
}

// Without a live session nothing runs and nothing shows, whatever the request says and with or
// without "LC": a page gets the prompt in place of itself, anything else 401.
TEST_F(PasswordFlowTest, WithoutASessionNoRequestRunsOrShowsAnything) {
  struct Case {
    const char* name;
    const char* parameters;
    const char* pathInfo;
    bool testRunning;
    bool page;       // answered with the main page as the prompt (else 401)
    bool blankTags;  // the prompt's page without a language: blank, its script asks again
  };
  const Case cases[] = {
      {"inspect", "LC&LANG=EN&OPTION=INSPECT", "", false, true, false},
      {"device selection", "LC&LANG=EN", "", false, true, false},
      {"test run", "LC&LANG=EN&OPTION=TEST&D1&END", "", false, true, false},
      {"test run without LC", "LANG=EN&OPTION=TEST&D1&END", "", false, true, false},
      {"cancel", "LC&LANG=EN&OPTION=CANCEL", "", true, true, false},
      {"inspect page", nullptr, "/INSPECT.HTM", false, true, true},
      {"monitor page", "LC&LANG=EN", "/Monitor.htm", true, true, false},
      {"comparison menu", "LC&LANG=EN", "/CRMenu.htm", false, true, false},
      {"comparison table", "LC", "/CRMain.htm", false, true, true},
      {"a password word without LC", "PASSWORD", "", false, true, true},
      {"not a page", "LC&LANG=EN&OPTION=INSPECT", "/NV_REM.INI", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::runState.diagnosticsRunning = c.testRunning;
    state::requestState.cancelRequested = false;
    (void)platform::WritePrivateProfileStringA("SETTINGS", nullptr, nullptr,
                                               state::agentPaths.agentIniPath.c_str());
    FakeRequest request = Page(c.parameters, c.pathInfo);
    Dispatch(request);
    EXPECT_EQ(OptionCalls(), std::vector<std::string>{}) << "nothing ran";
    EXPECT_FALSE(state::requestState.cancelRequested);
    EXPECT_EQ(StoredRequestParams(), "") << "nothing recorded";
    if (!c.page) {
      EXPECT_EQ(request.status, 401u);
      continue;
    }
    EXPECT_EQ(request.code, platform::HSE_REQ_SEND_TEMPLATE);
    EXPECT_EQ(request.data, sandbox_.agentDirectory() + "html/QDX/NVKQDXWA.HTM");
    EXPECT_TRUE(state::requestState.lcMarker);
    EXPECT_EQ(state::requestState.blankTags, c.blankTags);
    // The handlers show the prompt and withhold the device table and the results.
    EXPECT_EQ(state::requestState.passwordPromptNeeded, !c.blankTags);
    EXPECT_FALSE(state::requestState.passwordAccepted);
  }
  state::runState.diagnosticsRunning = false;
  // With the password entered, the same requests run.
  Send(kRightPassword);
  callLog.take();
  Send("LC&LANG=EN&OPTION=TEST&D1&END");
  EXPECT_EQ(OptionCalls(), std::vector<std::string>{"test"});
}

// The comparison frames carry the bare "LC" marker too; only the entry page itself asks again.
TEST_F(PasswordFlowTest, FramesWithTheBareMarkerKeepTheSession) {
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false},
      {kRightPassword, false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false},
  });
  for (const char* frame : {"/CR.HTM", "/CRMenu.htm", "/CRMain.htm"}) {
    SCOPED_TRACE(frame);
    FakeRequest request = Page("LC", frame);
    request.clientAddress = browsers_[0].address;
    request.sessionCookie = browsers_[0].cookie;
    Dispatch(request);
    EXPECT_TRUE(state::requestState.passwordAccepted);
    EXPECT_EQ(request.data, request.translatedPath) << "the frame itself, not the prompt";
  }
  EXPECT_EQ(OptionCalls(), std::vector<std::string>{"comparison"});
  Run({{"LC", false, {}, 1, false, false, false}});
}

// Another site's page cannot make this agent do anything: a request that would change something
// is refused when the browser marks it cross-site or same-site, or when its Origin is not this
// server. Clients that send neither header are judged by the server's Host check alone, and a
// cross-site navigation to the entry page still shows it.
TEST_F(DispatcherTest, RequestsFromAnotherSiteChangeNothing) {
  struct Case {
    const char* name;
    const char* parameters;
    const char* pathInfo;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8080"};
  const Case cases[] = {
      {"cross-site inspect",
       "LC&LANG=EN&OPTION=INSPECT",
       "",
       {host, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"same-site test run",
       "LANG=EN&OPTION=TEST&D1&END",
       "",
       {host, {"Sec-Fetch-Site", "same-site"}},
       true},
      {"cross-site inspect page",
       nullptr,
       "/INSPECT.HTM",
       {host, {"sec-fetch-site", "Cross-Site"}},
       true},
      {"cross-site comparison",
       "LC&LANG=EN",
       "/CRMenu.htm",
       {host, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"foreign origin",
       "LC&LANG=EN&OPTION=INSPECT",
       "",
       {host, {"Origin", "http://attacker.example"}},
       true},
      {"opaque origin", "LC&LANG=EN&OPTION=INSPECT", "", {host, {"Origin", "null"}}, true},
      {"origin of another port",
       "LC&LANG=EN&OPTION=INSPECT",
       "",
       {host, {"Origin", "http://127.0.0.1:9999"}},
       true},
      {"https origin for http",
       "LC&LANG=EN&OPTION=INSPECT",
       "",
       {host, {"Origin", "https://127.0.0.1:8080"}},
       true},
      {"cross-site password check",
       "LC&LANG=EN&PASSWORD=DHD",
       "",
       {host, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"the pages' own form post under no-referrer",
       "LC&LANG=&OPTION=INSPECT&PASSWORD=DHD",
       "",
       {host, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "null"}},
       false},
      {"marked cross-site whatever the origin says",
       "LC&LANG=EN&OPTION=INSPECT",
       "",
       {host, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:8080"}},
       true},
      {"same origin",
       "LC&LANG=EN&OPTION=INSPECT",
       "",
       {host, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8080"}},
       false},
      {"typed address", "LC&LANG=EN&OPTION=INSPECT", "", {host, {"Sec-Fetch-Site", "none"}}, false},
      {"script without either header", "LC&LANG=EN&OPTION=INSPECT", "", {host}, false},
      {"cross-site navigation to the entry page",
       "LC",
       "",
       {host, {"Sec-Fetch-Site", "cross-site"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRequestState();
    FakeRequest request = Page(c.parameters, c.pathInfo);
    request.requestHeaders = c.headers;
    Dispatch(request);
    const std::vector<std::string> calls = OptionCalls();
    if (c.refused) {
      EXPECT_EQ(request.status, 403u);
      EXPECT_EQ(calls, std::vector<std::string>{});
      EXPECT_EQ(web::PendingCheckDelay(request.clientAddress), 0u) << "a refusal counts nothing";
    } else {
      EXPECT_EQ(request.status, 0u);
      EXPECT_EQ(request.code, platform::HSE_REQ_SEND_TEMPLATE);
    }
  }
}

TEST_F(PasswordFlowTest, SessionCookieIsSecureOverTls) {
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  FakeRequest plain = Page(kRightPassword);
  Dispatch(plain);
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(plain.headers[0].find("; Secure"), std::string::npos);
  FakeRequest secure = Page(kRightPassword);
  secure.scheme = "https";
  secure.clientAddress = "10.0.0.2";
  Dispatch(secure);
  ASSERT_EQ(secure.headers.size(), 1u);
  EXPECT_NE(secure.headers[0].find("; Secure"), std::string::npos);
}

TEST_F(PasswordClockTest, SessionsExpireWhenIdleAndAreCapped) {
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false},
      {kRightPassword, false, {kRightChecked[0], kRightChecked[1]}, 1, false, true, false},
  });
  // In use the session lives on...
  for (int i = 0; i < 3; ++i) {
    Advance(static_cast<std::uint32_t>(web::kSessionIdleLimitMs) - 1);
    Run({{"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false}});
  }
  // ...idle it ends.
  Advance(static_cast<std::uint32_t>(web::kSessionIdleLimitMs));
  Run({{"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false}});

  for (std::size_t i = 0; i < web::kMaxSessions + 5; ++i) (void)web::IssueSession();
  EXPECT_EQ(web::SessionCount(), web::kMaxSessions);
}

// What the browser's form encoding does to a field value (application/x-www-form-urlencoded).
std::string FormEncode(const std::string& value) {
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("*-._", c) != nullptr) {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  return encoded;
}

// A copy of the page's password control: upper-cases what was typed and adds the key bytes.
std::string ScrambleAsThePageDoes(const std::string& typed) {
  const unsigned char key[] = {3, 6, 1, 5, 2};
  std::string scrambled;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    char c = typed[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    scrambled += static_cast<char>(static_cast<unsigned char>(c) + key[i % 5]);
  }
  return scrambled;
}

TEST_F(PasswordFlowTest, EveryLetterAndDigitSurvivesTheWayToTheLibrary) {
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (const char c : alphabet) {
    // Five times the character puts it under every key byte; typed in lower case as well.
    for (const bool lower : {false, true}) {
      std::string typed(5, lower && c >= 'A' ? static_cast<char>(c - 'A' + 'a') : c);
      const std::string expected(5, c);
      SCOPED_TRACE(typed);
      const std::string scrambled = ScrambleAsThePageDoes(typed);
      for (const char s : scrambled) {
        const auto u = static_cast<unsigned char>(s);
        EXPECT_TRUE(u > 0x20 && u < 0x7F && !(s >= 'a' && s <= 'z')) << int{u};
      }
      fakeLibrary.correctPassword = expected;
      const std::string parameters = "LC&LANG=&OPTION=INSPECT&Password=" + FormEncode(scrambled);
      browsers_[0].cookie.clear();
      Send(parameters.c_str());
      EXPECT_EQ(callLog.take(), (std::vector<std::string>{"lock0:" + expected + ":status0",
                                                          "lock1:" + expected + ":status0",
                                                          "language:" +
                                                              [&] {
                                                                std::string upper = parameters;
                                                                platform::UpperCaseAscii(upper);
                                                                return upper;
                                                              }(),
                                                          "inspect"}));
      EXPECT_TRUE(state::requestState.passwordAccepted);
      web::WithdrawSession(browsers_[0].cookie);
    }
  }
}

TEST_F(PasswordFlowTest, RequestParamsKeepsNoPassword) {
  Send("LC");
  Send("LC&LANG=&OPTION=INSPECT&Password=DHD");
  EXPECT_EQ(StoredRequestParams(), "LC&LANG=&OPTION=INSPECT&PASSWORD=");
}

TEST(DispatcherPasswordRecord, WithoutPasswordValues) {
  const struct {
    const char* parameters;
    const char* recorded;
  } cases[] = {
      {"LC&LANG=&OPTION=INSPECT&PASSWORD=DHD", "LC&LANG=&OPTION=INSPECT&PASSWORD="},
      {"PASSWORD=A&PASSWORD=B&X=1", "PASSWORD=&PASSWORD=&X=1"},
      {"LANG=EN&OPTION=PASSWORD", "LANG=EN&OPTION=PASSWORD"},
      {"PASSWORD", "PASSWORD"},
      {"PASSWORDX=1&XPASSWORD=2", "PASSWORDX=1&XPASSWORD=2"},
      {"PASS%57ORD=DHD&LC", "PASS%57ORD=&LC"},
      {"X?PASSWORD=DHD", "X?PASSWORD="},
      {"PASSWORD=A=B&", "PASSWORD=&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::WithoutPasswordValues(c.parameters), c.recorded) << c.parameters;
  }
}

// ---- Callbacks and helpers -------------------------------------------------------------------

TEST(DispatcherCallbacks, VersionAndRelease) {
  platform::HSE_VERSION_INFO version;
  std::memset(&version, 0x55, sizeof version);
  EXPECT_EQ(web::ReportExtensionVersion(&version), 1);
  EXPECT_EQ(version.dwExtensionVersion, 1u);
  EXPECT_STREQ(version.lpszExtensionDesc, "QDX");
  EXPECT_EQ(web::ReleaseExtension(0), 1);
}

TEST(DispatcherCallbacks, UpperCaseChangesOnlyAsciiLetters) {
  std::string text = "lang=fr&x=\xc3\xa9t\xc3\xa9&z=~az{";
  platform::UpperCaseAscii(text);
  EXPECT_EQ(text, "LANG=FR&X=\xc3\xa9T\xc3\xa9&Z=~AZ{");
}

// ---- Parallel requests -----------------------------------------------------------------------

// An image never waits behind a page whose dispatch is busy starting a run.
std::mutex gateMutex;
std::condition_variable gateChanged;
bool runEntered = false;
bool imageServed = false;

bool BlockingStartRun(diag::RunKind) {
  std::unique_lock<std::mutex> lock(gateMutex);
  runEntered = true;
  gateChanged.notify_all();
  // Bounded, so that a dispatcher that makes images wait fails instead of hanging.
  return gateChanged.wait_for(lock, std::chrono::seconds(20), [] { return imageServed; });
}

TEST_F(DispatcherTest, ImagesDoNotWaitForAPageInDispatch) {
  web::DispatcherCalls calls = FakeCalls();
  calls.startDiagnosticsRun = &BlockingStartRun;
  web::SetDispatcherCallsForTesting(&calls);
  runEntered = false;
  imageServed = false;

  std::atomic<bool> pageFinished{false};
  std::thread page([&] {
    FakeRequest request = Page("LANG=EN&OPTION=INSPECT");
    Dispatch(request);
    pageFinished = true;
  });
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(20), [] { return runEntered; }));
  }
  FakeRequest image;
  image.translatedPath = sandbox_.agentDirectory() + "html/QDX/logo.gif";
  Dispatch(image);  // returns while the page still holds the page lock
  EXPECT_FALSE(pageFinished);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    imageServed = true;
  }
  gateChanged.notify_all();
  page.join();
  EXPECT_TRUE(pageFinished);
  EXPECT_EQ(image.code, platform::HSE_REQ_SEND_URL_UNCHANGED);
}

// Handlers run inside the template hand-back; this one checks that its page's state is still the
// one its dispatch set while other threads dispatch other pages.
std::atomic<int> inconsistentPages{0};

int CheckingSupport(platform::HCONN connection, std::uint32_t code, void* buffer,
                    std::uint32_t* size, void* data) {
  auto* request = static_cast<FakeRequest*>(connection);
  if (code == platform::HSE_REQ_SEND_TEMPLATE) {
    if (state::HeldPageLock() == nullptr) ++inconsistentPages;
    const bool expectBlank = std::strstr(request->parameters, "LANG=") == nullptr;
    for (int i = 0; i < 50; ++i) {
      if (state::requestState.blankTags != expectBlank) ++inconsistentPages;
      std::this_thread::yield();
    }
  }
  return FakeSupport(connection, code, buffer, size, data);
}

TEST_F(DispatcherTest, ParallelRequestsSeeTheirOwnPageState) {
  fakeLibrary.passwordSet = 1;  // the password flow and its checks run in parallel too
  inconsistentPages = 0;
  constexpr int kThreads = 6;
  constexpr int kRequests = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRequests; ++i) {
        FakeRequest request;
        switch ((t + i) % 4) {
          case 0:
            request = Page("LC&LANG=EN&OPTION=INSPECT");
            break;
          case 1:
            request = Page("URL=X");
            break;
          case 2:
            request = Page("LC&LANG=EN&OPTION=TEST&D1&END&PASSWORD=DHD");
            break;
          default:
            request.parameters = "LANG=EN";
            request.translatedPath = sandbox_.agentDirectory() + "html/QDX/bar.gif";
            break;
        }
        request.block.cbSize = sizeof request.block;
        request.block.ConnID = &request;
        request.block.lpszPathInfo = request.pathInfo.c_str();
        request.block.lpszPathTranslated = request.translatedPath.c_str();
        request.block.ServerSupportFunction = &CheckingSupport;
        EXPECT_EQ(web::HandleExtensionRequest(&request.block), 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inconsistentPages, 0);
  const std::vector<std::string> calls = callLog.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kLoad), 1);
}

}  // namespace
