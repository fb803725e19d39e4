// The request entry: hand-back choice, request state, options, password flow and parallel use.
#include "web/dispatcher.h"

#include <gtest/gtest.h>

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

#include "diag/mgmt_library.h"
#include "diag/run_state.h"
#include "host/agent_paths.h"
#include "platform/profile.h"
#include "tests/support/test_support.h"
#include "web/request_state.h"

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

// The fake system-management library.
struct FakeLibrary {
  std::int32_t loadResult = 1;
  std::int32_t passwordSet = 1;
  std::string correctPassword = "ABC";
};
FakeLibrary fakeLibrary;

const platform::TagTableEntry fakeTagTable[1] = {{nullptr, nullptr}};

bool FakeStartRun(bool inspect) {
  callLog.add(inspect ? "inspect" : "test");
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
  delete web::requestState.managementLibrary;
  web::requestState = web::RequestState{};
  diag::runState = diag::RunState{};
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    ResetRequestState();
    const web::DispatcherCalls calls = FakeCalls();
    web::SetDispatcherCallsForTesting(&calls);
    fakeLibrary = FakeLibrary{};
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
    return platform::ReadProfileString("SETTINGS", "RequestParams", host::agentPaths.agentIniPath);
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
                                               host::agentPaths.agentIniPath.c_str());
    diag::runState.diagnosticsRunning = c.testRunning;
    FakeRequest request = Page(c.parameters, c.pathInfo);
    Dispatch(request);

    EXPECT_EQ(request.code, platform::HSE_REQ_SEND_TEMPLATE);
    EXPECT_EQ(request.buffer, fakeTagTable);
    EXPECT_EQ(request.data, request.translatedPath);
    EXPECT_EQ(request.size, request.translatedPath.size());
    EXPECT_EQ(web::requestState.blankTags, c.blankTags);
    EXPECT_EQ(web::requestState.cancelRequested, c.cancelRequested);
    EXPECT_EQ(web::requestState.deviceSelection, c.deviceSelection);
    EXPECT_EQ(callLog.take(), c.calls);
    EXPECT_EQ(StoredRequestParams(), c.storedParameters);
  }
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
    EXPECT_EQ(web::requestState.lcMarker, c.lcMarker);
  }
}

TEST_F(DispatcherTest, DeviceSelectionKeepsOneByteMoreThanTheLaunchAccepts) {
  std::string parameters = "LANG=EN&OPTION=TEST";
  parameters += std::string(web::kMaxDeviceSelection + 50, 'D');
  FakeRequest request = Page(parameters.c_str());
  Dispatch(request);
  EXPECT_EQ(web::requestState.deviceSelection.size(), web::kMaxDeviceSelection + 1);
  EXPECT_EQ(callLog.take(), std::vector<std::string>{"test"});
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
    EXPECT_TRUE(callLog.take().empty());
    EXPECT_FALSE(web::requestState.lcMarker);
    EXPECT_FALSE(web::requestState.passwordPromptNeeded);
    EXPECT_EQ(StoredRequestParams(), "");
  }
}

TEST_F(DispatcherTest, AnImageClearsBlankTagsBeforeTheNextPage) {
  // During a run a page without "OPTION=CANCEL" leaves blankTags as it was, so only the image
  // can have cleared it.
  diag::runState.diagnosticsRunning = true;
  ASSERT_TRUE(web::requestState.blankTags);
  FakeRequest image;
  image.translatedPath = sandbox_.agentDirectory() + "html/QDX/bar.gif";
  Dispatch(image);
  FakeRequest page = Page("LANG=EN");
  Dispatch(page);
  EXPECT_FALSE(web::requestState.blankTags);

  // A page that sets blankTags itself wins over an earlier image: the image came first.
  diag::runState.diagnosticsRunning = false;
  FakeRequest secondImage;
  secondImage.translatedPath = image.translatedPath;
  Dispatch(secondImage);
  FakeRequest blankPage = Page("URL=X");
  Dispatch(blankPage);
  EXPECT_TRUE(web::requestState.blankTags);
}

// ---- The password flow -----------------------------------------------------------------------

// "ABC" scrambled with the key: each byte plus 1, 2, 3, ...
constexpr const char* kRightPassword = "LC&LANG=EN&PASSWORD=BDF";
constexpr const char* kWrongPassword = "LC&LANG=EN&PASSWORD=BDG";

struct PasswordStep {
  const char* parameters;
  bool testRunning;
  // Expected afterwards:
  std::vector<std::string> calls;
  std::int32_t setupPasswordSet;
  bool promptNeeded;
  bool accepted;
  bool rejected;
};

class PasswordFlowTest : public DispatcherTest {
 protected:
  void Run(const std::vector<PasswordStep>& steps) {
    int index = 0;
    for (const PasswordStep& step : steps) {
      SCOPED_TRACE("step " + std::to_string(index++) + ": " + step.parameters);
      diag::runState.diagnosticsRunning = step.testRunning;
      FakeRequest request = Page(step.parameters);
      Dispatch(request);
      EXPECT_EQ(callLog.take(), step.calls);
      EXPECT_EQ(web::requestState.setupPasswordSet, step.setupPasswordSet);
      EXPECT_EQ(web::requestState.passwordPromptNeeded, step.promptNeeded);
      EXPECT_EQ(web::requestState.passwordAccepted, step.accepted);
      EXPECT_EQ(web::requestState.passwordRejected, step.rejected);
    }
  }
};

const std::string kLoad = "load:object:nopath:0:1";

TEST_F(PasswordFlowTest, PasswordSetThenRefusedThenAccepted) {
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 1, false, false, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false},
      {kWrongPassword, false, {"lock0:ABD:status0"}, 1, true, false, true},
      {kRightPassword, false, {"lock0:ABC:status0", "lock1:ABC:status0"}, 1, false, true, false},
      // Accepted: later requests with "LC" change nothing, another password is not checked.
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false},
      {kWrongPassword, false, {}, 1, false, true, false},
      // The bare entry URL withdraws the acceptance without a prompt.
      {"LC", false, {}, 1, false, false, false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false},
      // During a run nothing changes, not even with a password.
      {kRightPassword, true, {}, 1, true, false, false},
      // Without "LC" and "PASSWORD" prompt and acceptance are cleared, also during a run.
      {"LANG=EN", true, {}, 1, false, false, false},
  });
  EXPECT_NE(web::requestState.managementLibrary, nullptr);
  EXPECT_TRUE(web::requestState.mgmtLibraryReady);
  EXPECT_TRUE(web::requestState.passwordChecked);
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
  });
  EXPECT_FALSE(web::requestState.mgmtLibraryReady);
  EXPECT_TRUE(web::requestState.passwordChecked);
}

TEST_F(PasswordFlowTest, PasswordWithoutLcBeforeAnyLibraryIsRefusedUnchecked) {
  Run({
      {"LANG=EN&PASSWORD=BDF", false, {}, 1, true, false, true},
      {"LANG=EN&OPTION=PASSWORD", false, {}, 1, true, false, false},
      {"LANG=EN", false, {}, 1, false, false, false},
  });
  EXPECT_EQ(web::requestState.managementLibrary, nullptr);
}

TEST_F(PasswordFlowTest, PasswordWithoutLcIsCheckedOnceTheLibraryExists) {
  fakeLibrary.passwordSet = 0;
  Run({
      {"LC", false, {kLoad, "passwordSet"}, 0, false, false, false},
      // "PASSWORD" without "LC" makes the password required for the rest of the process.
      {"LANG=EN&PASSWORD=BDF",
       false,
       {"lock0:ABC:status0", "lock1:ABC:status0"},
       1,
       false,
       true,
       false},
      {"LC&LANG=EN&OPTION=PASSWORD", false, {}, 1, false, true, false},
  });
}

TEST_F(PasswordFlowTest, WrongPasswordStillStartsTheInspection) {
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  FakeRequest request = Page("LC&LANG=EN&PASSWORD=BDG&OPTION=INSPECT");
  Dispatch(request);
  EXPECT_EQ(callLog.take(), (std::vector<std::string>{
                                "lock0:ABD:status0",
                                "language:LC&LANG=EN&PASSWORD=BDG&OPTION=INSPECT", "inspect"}));
  EXPECT_TRUE(web::requestState.passwordRejected);
  EXPECT_TRUE(web::requestState.passwordPromptNeeded);
  EXPECT_FALSE(web::requestState.blankTags);
}

TEST_F(PasswordFlowTest, EncodedPasswordIsDecodedAfterUpperCasing) {
  Run({{"LC", false, {kLoad, "passwordSet"}, 1, false, false, false}});
  // "%42" decodes to "B"; lower-case letters were upper-cased before decoding.
  FakeRequest request = Page("LC&password=%42d%46");
  Dispatch(request);
  EXPECT_EQ(callLog.take(), (std::vector<std::string>{"lock0:ABC:status0", "lock1:ABC:status0"}));
  EXPECT_TRUE(web::requestState.passwordAccepted);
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
  web::UpperCaseAscii(text);
  EXPECT_EQ(text, "LANG=FR&X=\xc3\xa9T\xc3\xa9&Z=~AZ{");
}

// ---- Parallel requests -----------------------------------------------------------------------

// An image never waits behind a page whose dispatch is busy starting a run.
std::mutex gateMutex;
std::condition_variable gateChanged;
bool runEntered = false;
bool imageServed = false;

bool BlockingStartRun(bool) {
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
    if (web::HeldPageLock() == nullptr) ++inconsistentPages;
    const bool expectBlank = std::strstr(request->parameters, "LANG=") == nullptr;
    for (int i = 0; i < 50; ++i) {
      if (web::requestState.blankTags != expectBlank) ++inconsistentPages;
      std::this_thread::yield();
    }
  }
  return FakeSupport(connection, code, buffer, size, data);
}

TEST_F(DispatcherTest, ParallelRequestsSeeTheirOwnPageState) {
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
            request = Page("LC&LANG=EN&OPTION=TEST&D1&END&PASSWORD=BDF");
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
