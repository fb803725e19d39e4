// Run-mode choice, StartAgent and StopAgent against a fake server library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/mgmt_library.h"
#include "host/agent.h"
#include "host/service.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/message.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "state/agent_paths.h"
#include "state/request_state.h"
#include "state/strings.h"
#include "tests/support/test_support.h"
#include "web/dispatcher.h"

namespace {

using testing_support::AgentSandbox;

// ---- The switch rule as a table --------------------------------------------------------------

TEST(RunMode, SwitchesAndSecondInstances) {
  // An empty command line picks service or background mode from the starter. A running instance
  // turns every start into kDoNothing. The stop switches "c" and "s", in either case and with "/"
  // or "-", act only when an instance runs. "d" starts and stops only when none runs. Unknown
  // switches and plain words do nothing. Because "/" is searched before "-", "-d /c" is read as c
  // and "a-b/d" as d.
  const struct {
    const char* commandLine;
    host::StartedBy startedBy;
    host::OtherInstance otherInstance;
    int mode;
  } cases[] = {
      {"", host::StartedBy::serviceManager, host::OtherInstance::none, host::kRunAsService},
      {"", host::StartedBy::user, host::OtherInstance::none, host::kRunInBackground},
      {"", host::StartedBy::serviceManager, host::OtherInstance::running, host::kDoNothing},
      {"", host::StartedBy::user, host::OtherInstance::running, host::kDoNothing},
      {"-d", host::StartedBy::user, host::OtherInstance::none, host::kStartAndStop},
      {"/D", host::StartedBy::serviceManager, host::OtherInstance::none, host::kStartAndStop},
      {"-d", host::StartedBy::user, host::OtherInstance::running, host::kDoNothing},
      {"-c", host::StartedBy::user, host::OtherInstance::running, host::kStopRunningInstance},
      {"/s", host::StartedBy::serviceManager, host::OtherInstance::running,
       host::kStopRunningInstance},
      {"-S", host::StartedBy::user, host::OtherInstance::running, host::kStopRunningInstance},
      {"/C", host::StartedBy::user, host::OtherInstance::none, host::kDoNothing},
      {"-s", host::StartedBy::serviceManager, host::OtherInstance::none, host::kDoNothing},
      // "/" is searched for before "-".
      {"-d /c", host::StartedBy::user, host::OtherInstance::running, host::kStopRunningInstance},
      {"-d /c", host::StartedBy::user, host::OtherInstance::none, host::kDoNothing},
      {"a-b/d", host::StartedBy::user, host::OtherInstance::none, host::kStartAndStop},
      {"-x", host::StartedBy::user, host::OtherInstance::none, host::kDoNothing},
      {"-", host::StartedBy::user, host::OtherInstance::none, host::kDoNothing},
      {"run", host::StartedBy::user, host::OtherInstance::none, host::kDoNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.commandLine + "\" service manager=" +
                 std::to_string(c.startedBy == host::StartedBy::serviceManager) +
                 " another=" + std::to_string(c.otherInstance == host::OtherInstance::running));
    EXPECT_EQ(host::RunModeFromCommandLine(c.commandLine, c.startedBy, c.otherInstance), c.mode);
  }
}

// Sets or removes environment variables for the life of the object.
class EnvironmentScope {
 public:
  // Every call saves the value it overwrites, and the destructor restores the saved values in
  // reverse. Setting a name twice therefore still ends with its first value. For example, with X
  // absent, setting X to "a" and then to "b" ends with X absent again.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // `had` tells a variable that was unset apart from one that was set to "".
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

class RunModeSelection : public ::testing::Test {
 protected:
  // The service-manager markers and the agent globals are cleared before and after each test, so
  // an instance event or state left by one test cannot change another's run mode.
  RunModeSelection() {
    environment_.set("NOTIFY_SOCKET", nullptr);
    environment_.set("INVOCATION_ID", nullptr);
    host::ClearAgentGlobals();
  }
  ~RunModeSelection() override { host::ClearAgentGlobals(); }

  AgentSandbox sandbox_;
  EnvironmentScope environment_;
};

TEST_F(RunModeSelection, FirstInstanceRunsAndSecondStopsIt) {
  // The first selection creates the instance event and so chooses background mode.
  EXPECT_EQ(host::SelectRunMode(""), host::kRunInBackground);
  ASSERT_NE(host::agentState.instanceEvent, nullptr);
  // The test takes the event out of agentState and keeps it open itself, so later selections find
  // an instance running, as a second copy would.
  std::unique_ptr<platform::NamedEvent> running = std::move(host::agentState.instanceEvent);

  // A second copy without a switch, or with "-d", does nothing.
  EXPECT_EQ(host::SelectRunMode(""), host::kDoNothing);
  EXPECT_EQ(host::SelectRunMode("-d"), host::kDoNothing);
  // A "do nothing" selection must not signal the running instance.
  EXPECT_FALSE(running->isSignalled());

  // "-c" stops the running instance through its event.
  EXPECT_EQ(host::SelectRunMode("-c"), host::kStopRunningInstance);
  EXPECT_EQ(host::StopRunningInstance(), host::kExitSuccess);
  // The wait returns true once StopRunningInstance has signalled the event, within 5000.
  EXPECT_TRUE(running->wait(5000));
}

TEST_F(RunModeSelection, ServiceManagerMeansTheNtFamily) {
  // INVOCATION_ID alone is enough to count as started by the service manager.
  environment_.set("INVOCATION_ID", "0123abcd");
  EXPECT_TRUE(host::NtFamily());
  EXPECT_EQ(host::SelectRunMode(""), host::kRunAsService);
  // This resets what the previous selection set before the next check.
  host::ClearAgentGlobals();
  environment_.set("INVOCATION_ID", nullptr);
  environment_.set("NOTIFY_SOCKET", "/run/systemd/notify");
  EXPECT_TRUE(host::NtFamily());
  // A NOTIFY_SOCKET that is set but empty counts as absent.
  environment_.set("NOTIFY_SOCKET", "");
  EXPECT_FALSE(host::NtFamily());
}

// ---- A fake server library -------------------------------------------------------------------

struct FakeServer {
  // When false, the loader leaves the startup and shutdown operations null and returns 0.
  bool complete = true;  // all eight operations present
  int startResult = 0;
  // A nonzero handle. It appears in the recorded calls, as in "StackSize:7:16384".
  platform::ServerHandle handle = 7;
  std::vector<std::string> calls;
  std::string splitPath;
  // A raw copy of the start-up record, so the tests can check it byte by byte.
  std::vector<unsigned char> startupBytes;
  platform::ExtensionRecord extension{};
};
FakeServer fake;

void FakeBlockUnload() {
  fake.calls.push_back("BlockUnload");
}
// The handle is written even when startResult is nonzero, so the tests can check that the agent
// does not keep a handle from a refused start.
int FakeStartup(const platform::ServerStartupRecord* record, platform::ServerHandle* handle) {
  fake.calls.push_back("Startup");
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  fake.startupBytes.assign(bytes, bytes + sizeof *record);
  *handle = fake.handle;
  return fake.startResult;
}
int FakeStackSize(platform::ServerHandle handle, std::uint32_t size) {
  fake.calls.push_back("StackSize:" + std::to_string(handle) + ":" + std::to_string(size));
  return 0;
}
int FakeRegister(platform::ServerHandle handle, const platform::ExtensionRecord* record) {
  fake.calls.push_back("Register:" + std::to_string(handle));
  fake.extension = *record;
  return 0;
}
int FakeShutdown(platform::ServerHandle handle) {
  fake.calls.push_back("Shutdown:" + std::to_string(handle));
  return 0;
}
void FakeAllowUnload() {
  fake.calls.push_back("AllowUnload");
}
// The path is split at its last '/', the drive is left empty, and the extension output is ignored.
// For example, "/a/b/NVKQDXAG.EXE" gives directory "/a/b/" and file "NVKQDXAG.EXE". snprintf cuts
// each part to the size given.
int FakeSplitPath(const char* path, char* drive, int driveSize, char* directory, int directorySize,
                  char* fileName, int fileNameSize, char*, int) {
  fake.splitPath = path;
  const std::string text = path;
  const std::size_t slash = text.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : text.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? text : text.substr(slash + 1);
  std::snprintf(drive, driveSize, "%s", "");
  std::snprintf(directory, directorySize, "%s", dir.c_str());
  std::snprintf(fileName, fileNameSize, "%s", file.c_str());
  return 1;
}
// A '/' is added only when drive plus directory is non-empty and does not already end in one. For
// example, "", "/a/b", "X", ".INI" gives "/a/b/X.INI". A null extension adds nothing.
int FakeMakePath(char* destination, int size, const char* drive, const char* directory,
                 const char* fileName, const char* extension) {
  std::string joined = std::string(drive) + directory;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += fileName;
  if (extension != nullptr) joined += extension;
  std::snprintf(destination, size, "%s", joined.c_str());
  return 1;
}

// All eight operations are filled in by designator, and 1 means the whole library was found. An
// incomplete library returns 0 with startup and shutdown null, while BlockUnload and AllowUnload
// stay present.
int FakeLoader(platform::ServerLibrary* library) {
  *library = platform::ServerLibrary{
      .VOXABlockUnload = &FakeBlockUnload,
      .VOXAStartupHTTPServer = &FakeStartup,
      .VOXASetIsapiStackSize = &FakeStackSize,
      .VOXARegisterIsapiExtension = &FakeRegister,
      .VOXAShutdownHTTPServer = &FakeShutdown,
      .VOXAAllowUnload = &FakeAllowUnload,
      .OSSplitPath = &FakeSplitPath,
      .OSMakePath = &FakeMakePath,
  };
  if (fake.complete) return 1;
  // A library found with some operations missing.
  library->VOXAStartupHTTPServer = nullptr;
  library->VOXAShutdownHTTPServer = nullptr;
  return 0;
}

// "(none)" stays when no URL value was written. The tests expect it there, and expect "" once a
// stop has withdrawn the URL.
std::string PublishedUrl() {
  std::string url = "(none)";
  (void)platform::RegistryQueryValue(host::kAgentKey, "URL", &url);
  return url;
}

// Returns a slice of fixed size, with its NUL bytes included. The caller checks the record size
// first.
std::string Field(const std::vector<unsigned char>& bytes, std::size_t offset, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, size);
}

class StartAgentTest : public ::testing::Test {
 protected:
  // An empty diagnostics program in the agent directory is enough for start-up to find it.
  StartAgentTest() {
    fake = FakeServer{};
    host::ClearAgentGlobals();
    host::SetServerLibraryLoaderForTesting(&FakeLoader);
    testing_support::WriteFile(sandbox_.agentFile("NVKDIAG.EXE"), "");
  }
  ~StartAgentTest() override {
    // The agent is stopped through the fake before the loader is removed, so a test that left the
    // server running is shut down with the recorded operations.
    host::StopAgent();
    host::SetServerLibraryLoaderForTesting(nullptr);
    host::ClearAgentGlobals();
  }

  void SetAppPath(const std::string& directory) {
    ASSERT_EQ(platform::RegistrySetValue(host::kAppPathsKey, "Path", directory), 1);
  }

  // The agent directory without its trailing '/', as an installer writes it.
  std::string AgentDirectoryValue() const {
    // For example, "/tmp/s/agent/" becomes "/tmp/s/agent".
    std::string directory = sandbox_.agentDirectory();
    directory.pop_back();
    return directory;
  }

  AgentSandbox sandbox_;
};

TEST_F(StartAgentTest, StartsRegistersAndStops) {
  SetAppPath(AgentDirectoryValue());
  // The paths are cleared so the checks below see only what this start derived.
  state::ClearAgentPaths();
  ASSERT_EQ(host::StartAgent(), 1);
  const std::string dir = sandbox_.agentDirectory();

  // The executable path is the App Paths value plus "/NVKQDXAG.EXE", because the installer's value
  // has no trailing '/'. The agent directory gets its '/' back from the split.
  EXPECT_EQ(state::agentPaths.agentExePath, AgentDirectoryValue() + "/NVKQDXAG.EXE");
  EXPECT_EQ(state::agentPaths.agentDirectory, dir);
  EXPECT_EQ(state::agentPaths.nowLogPath, dir + "NOW.LOG");
  EXPECT_EQ(state::agentPaths.agentIniPath, dir + "NVKQDXAG.INI");
  EXPECT_EQ(fake.splitPath, AgentDirectoryValue() + "/NVKQDXAG.EXE");
  // The start blocks unloading, starts the server, sets a stack size of 16384 on the returned
  // handle 7, then registers the extension, in that order.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"BlockUnload", "Startup", "StackSize:7:16384",
                                                  "Register:7"}));

  // The start-up record, byte by byte.
  const std::vector<unsigned char>& bytes = fake.startupBytes;
  // The fields tile the record: 8 head bytes, then 516 for the name at 8, 256 for the document
  // directory at 524, and 799 zero bytes at 780. That gives 8 + 516 + 256 + 799 = 1579.
  ASSERT_EQ(bytes.size(), 1579u);
  const unsigned char head[8] = {0x2B, 0x06, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 8), 0);
  const std::string name = "Norvak.Tarvos.NvkElm.isapiName.QDX";
  EXPECT_EQ(Field(bytes, 8, 516), name + std::string(516 - name.size(), '\0'));
  const std::string documents = dir + "html";
  // The document root is the agent directory plus lower-case "html". The page directory checked
  // below ends in upper-case "HTML/QDX".
  EXPECT_EQ(Field(bytes, 524, 256), documents + std::string(256 - documents.size(), '\0'));
  EXPECT_EQ(Field(bytes, 780, 799), std::string(799, '\0'));

  // The extension record.
  const platform::ExtensionRecord& record = fake.extension;
  EXPECT_EQ(record.recordSize, sizeof(platform::ExtensionRecord));
  // urlRoot is 780 bytes holding "/QDX", padded with zeros.
  EXPECT_EQ(Field(std::vector<unsigned char>(record.urlRoot, record.urlRoot + 780), 0, 780),
            std::string("/QDX") + std::string(776, '\0'));
  EXPECT_STREQ(record.pageDirectory, (dir + "HTML/QDX").c_str());
  // Each count includes a terminating empty entry: two languages plus one, six permissions plus
  // one, and three statuses plus one, as RegistrationLists checks.
  EXPECT_EQ(record.descriptionCount, 3u);
  EXPECT_EQ(record.descriptions, host::descriptionEntries);
  EXPECT_EQ(record.permissionCount, 7u);
  EXPECT_EQ(record.permissions, host::permissionEntries);
  EXPECT_EQ(record.statusCount, 4u);
  EXPECT_EQ(record.statuses, host::statusEntries);
  EXPECT_EQ(record.versionCallback, &web::ReportExtensionVersion);
  EXPECT_EQ(record.requestEntry, &web::HandleExtensionRequest);
  EXPECT_EQ(record.terminationCallback, &web::ReleaseExtension);
  EXPECT_EQ(host::descriptionEntries[0].text, host::descriptionTextEng);
  EXPECT_EQ(host::descriptionEntries[1].text, host::descriptionTextJpn);
  // With no page language chosen, both description buffers hold the snippet for the process's
  // current locale.
  EXPECT_EQ(std::string(host::descriptionTextEng), host::BuildDescriptionSnippet());
  EXPECT_EQ(std::string(host::descriptionTextJpn), host::BuildDescriptionSnippet());

  EXPECT_EQ(PublishedUrl(), "/QDX?LC");
  // A successful start publishes the entry URL and writes QDXStart=0 under Settings in the agent
  // directory's ZUDURIZ.INI.
  EXPECT_EQ(platform::ReadProfileString("Settings", "QDXStart", dir + "ZUDURIZ.INI"), "0");

  fake.calls.clear();
  EXPECT_EQ(host::StopAgent(), 1);
  // The stop shuts down handle 7 before allowing unload, clears the URL to "" and zeroes the
  // stored handle.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"Shutdown:7", "AllowUnload"}));
  EXPECT_EQ(PublishedUrl(), "");
  EXPECT_EQ(host::agentState.serverHandle, 0u);

  // A second stop releases nothing more.
  fake.calls.clear();
  // With the handle already 0, a second stop calls no server operation and still returns 1.
  EXPECT_EQ(host::StopAgent(), 1);
  EXPECT_TRUE(fake.calls.empty());
}

// At start-up no page has chosen a language yet: the snippet follows the process's locale, which
// each case pins (the test's own environment must not decide). The agent's name reads the same
// in every table, so only the whole text tells the languages apart.
TEST_F(StartAgentTest, DescriptionSnippetIsExact) {
  const struct {
    const char* locale;
    const char* version;
    const char* description;
  } cases[] = {
      {"C", "Version 3.00 (05/31/2002 3:00PM)",
       "provides the ability to test and diagnose hardware problems."},
      {"en_US.UTF-8", "Version 3.00 (05/31/2002 3:00PM)",
       "provides the ability to test and diagnose hardware problems."},
      {"de_DE.UTF-8", "Version 3.00 (05/31/2002 3:00PM)",
       "bietet die Möglichkeit, Hardwareprobleme zu testen und zu diagnostizieren."},
  };
  // A pageLanguage of 0 means no page has chosen a language. The saved value is put back after the
  // cases.
  const std::uint16_t savedLanguage = state::languageState.pageLanguage;
  state::languageState.pageLanguage = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // The scope restores LC_ALL at the end of each iteration.
    EnvironmentScope environment;
    environment.set("LC_ALL", c.locale);
    const std::string agent = "Quillon";
    // The backslash-quote pairs in the expected text are literal characters of the snippet, around
    // the alt text.
    EXPECT_EQ(host::BuildDescriptionSnippet(),
              "<TABLE><TR><TD><A HREF=/QDX><img src=/QDX/nvkdiag.GIF alt=\\\"" + agent + " " +
                  c.version +
                  "\\\" border=0></A></TD><TD><table border=0><TR><td valign=bottom></TD></TR>"
                  "<TR><td valign=top width=95%><FONT FACE=ARIAL SIZE=2>" +
                  agent + " " + c.description + "</TD></TR></TABLE></TD></TR></TABLE>");
  }
  state::languageState.pageLanguage = savedLanguage;
}

TEST_F(StartAgentTest, WithoutAppPathsTheOwnExecutableLocatesTheAgent) {
  // The test program's directory holds no NVKDIAG.EXE, so start-up ends there, after the URL
  // was published.
  EXPECT_EQ(host::StartAgent(), 0);
  EXPECT_EQ(state::agentPaths.agentExePath, "");
  // Without App Paths, the absolute path of the running executable is split instead.
  EXPECT_EQ(fake.splitPath, platform::AbsolutePath(platform::OwnExecutablePath()));
  // The start ends before the server library is used, so no operation is called.
  EXPECT_EQ(fake.calls, std::vector<std::string>{});
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");
  host::StopAgent();
  EXPECT_EQ(PublishedUrl(), "");
}

TEST_F(StartAgentTest, AppPathsWithoutPathEndsAtTheMissingProgram) {
  ASSERT_EQ(platform::RegistryCreateKey(host::kAppPathsKey), 1);
  EXPECT_EQ(host::StartAgent(), 0);
  // An App Paths key without Path gives an empty directory, so the executable path becomes
  // "/NVKQDXAG.EXE" and the diagnostics program is looked for in "/".
  EXPECT_EQ(state::agentPaths.agentExePath, "/NVKQDXAG.EXE");
  EXPECT_EQ(fake.splitPath, "/NVKQDXAG.EXE");
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(StartAgentTest, MissingDiagnosticsProgramFailsTheStart) {
  SetAppPath(AgentDirectoryValue());
  std::remove(sandbox_.agentFile("NVKDIAG.EXE").c_str());
  EXPECT_EQ(host::StartAgent(), 0);
  // The failure text names both the directory searched and where that directory came from.
  EXPECT_EQ(host::agentState.startFailure,
            "no NVKDIAG.EXE in the agent directory " + sandbox_.agentDirectory() +
                " (from the App Paths entry in " + platform::RegistryFilePath() + ")");
  EXPECT_TRUE(fake.calls.empty());
  // A failed start does not write the QDXStart setting.
  EXPECT_FALSE(testing_support::Exists(sandbox_.agentFile("ZUDURIZ.INI")));
}

TEST_F(StartAgentTest, UnusableServerLibraryPublishesNothing) {
  SetAppPath(AgentDirectoryValue());
  fake.complete = false;
  EXPECT_EQ(host::StartAgent(), 0);
  // With the library incomplete, no URL is written, so the query leaves the "(none)" default.
  EXPECT_EQ(PublishedUrl(), "(none)");
  EXPECT_TRUE(fake.calls.empty());
  // Only the operations that were found are called at the stop.
  EXPECT_EQ(host::StopAgent(), 1);
  // The stop skips the null shutdown operation, still allows unload, returns 1 and clears the URL.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"AllowUnload"});
  EXPECT_EQ(PublishedUrl(), "");
}

// An agent whose server does not listen serves nothing: that is a failed start, which says why.
TEST_F(StartAgentTest, RefusedServerFailsTheStart) {
  SetAppPath(AgentDirectoryValue());
  // A nonzero result from the startup operation counts as refused.
  fake.startResult = EADDRINUSE;
  EXPECT_EQ(host::StartAgent(), 0);
  EXPECT_EQ(host::agentState.startFailure,
            "cannot listen on 127.0.0.1:8080: " + platform::SystemErrorText(EADDRINUSE));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"BlockUnload", "Startup"}));
  // The handle a refusing library left behind is not used for a shut-down.
  EXPECT_EQ(host::agentState.serverHandle, 0u);
  fake.calls.clear();
  fake.startResult = 0;
  // A zero handle with a zero result is also a failed start.
  fake.handle = 0;
  EXPECT_EQ(host::StartAgent(), 0);
  EXPECT_NE(host::agentState.startFailure.find("cannot listen on"), std::string::npos);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"BlockUnload", "Startup"}));
  fake.calls.clear();
  EXPECT_EQ(host::StopAgent(), 1);
  // With no handle kept, the stop only allows unload.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"AllowUnload"});
}

TEST_F(StartAgentTest, OpenDiagnosticsWindowLeavesTheHandshakeAlone) {
  SetAppPath(AgentDirectoryValue());
  // The window is created on a desktop named after the agent directory, where the start looks for
  // it.
  platform::SetWindowDesktop(sandbox_.agentDirectory());
  auto window = platform::TopLevelWindow::create("Afx:NVK.Tessara:0");
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(host::StartAgent(), 1);
  // While that window is open, the start still succeeds but does not write the QDXStart setting.
  EXPECT_FALSE(testing_support::Exists(sandbox_.agentFile("ZUDURIZ.INI")));
}

TEST_F(StartAgentTest, StopReleasesTheManagementLibrary) {
  // StopAgent releases the management library even when no start came before it.
  web::managementLibrary = std::make_unique<diag::SystemManagementLibrary>();
  EXPECT_EQ(host::StopAgent(), 1);
  EXPECT_EQ(web::managementLibrary, nullptr);
}

TEST_F(StartAgentTest, StartAndStopModeWithdrawsTheUrl) {
  SetAppPath(AgentDirectoryValue());
  EXPECT_EQ(host::RunStartStop(), host::kExitSuccess);
  // Start-and-stop mode runs the full start sequence and the full stop, then withdraws the URL.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"BlockUnload", "Startup", "StackSize:7:16384",
                                                  "Register:7", "Shutdown:7", "AllowUnload"}));
  EXPECT_EQ(PublishedUrl(), "");
}

// ---- The run modes that wait ------------------------------------------------------------------

// Signals the instance event the way a second copy does, from "another process".
void SignalRunningInstance() {
  // The origin starts as `created`, so the check below proves that create reported the existing
  // event. ASSERT here returns only from this helper, not from the test.
  platform::NamedEvent::Origin origin = platform::NamedEvent::Origin::created;
  auto remote = platform::NamedEvent::create(host::kInstanceEventName, &origin);
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(origin, platform::NamedEvent::Origin::alreadyExists);
  remote->signal();
}

class RunModeTest : public StartAgentTest {
 protected:
  RunModeTest() {
    // The fixture creates the event itself, as the first copy would. The origin starts as
    // `alreadyExists`, so the check proves that create reported a new event.
    platform::NamedEvent::Origin origin = platform::NamedEvent::Origin::alreadyExists;
    host::agentState.instanceEvent =
        platform::NamedEvent::create(host::kInstanceEventName, &origin);
    EXPECT_EQ(origin, platform::NamedEvent::Origin::created);
  }
};

TEST_F(RunModeTest, BackgroundModeServesUntilItsEventIsSignalled) {
  SetAppPath(AgentDirectoryValue());
  // The event is manual-reset: a signal that comes before the wait still ends it.
  SignalRunningInstance();
  // The status starts as failure, so only a return of success from the mode passes.
  host::ExitStatus status = host::kExitFailure;
  std::thread mode([&status] { status = host::RunAsBackgroundProcess(""); });
  mode.join();
  EXPECT_EQ(status, host::kExitSuccess);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"BlockUnload", "Startup", "StackSize:7:16384",
                                                  "Register:7", "Shutdown:7", "AllowUnload"}));
  EXPECT_EQ(PublishedUrl(), "");
  // After serving, the mode releases the instance event.
  EXPECT_EQ(host::agentState.instanceEvent, nullptr);
}

TEST_F(RunModeTest, BackgroundModeWithAFailedStartWithdrawsTheUrl) {
  // The start gets as far as publishing the URL, then misses the diagnostics program.
  std::remove(sandbox_.agentFile("NVKDIAG.EXE").c_str());
  SetAppPath(AgentDirectoryValue());
  // The event is never signalled here, so the mode must return after the failed start instead of
  // waiting.
  EXPECT_EQ(host::RunAsBackgroundProcess(""), host::kExitFailure);  // returns without waiting
  EXPECT_EQ(PublishedUrl(), "");
  EXPECT_EQ(host::agentState.instanceEvent, nullptr);
}

// A service that could not start does not wait to be stopped: it ends with a failure at once.
TEST_F(RunModeTest, ServiceModeEndsAfterAFailedStart) {
  std::remove(sandbox_.agentFile("NVKDIAG.EXE").c_str());
  SetAppPath(AgentDirectoryValue());
  EXPECT_EQ(host::RunAsService(), host::kExitFailure);
  EXPECT_EQ(PublishedUrl(), "");
  EXPECT_EQ(host::agentState.instanceEvent, nullptr);
}

// ---- The registration lists ------------------------------------------------------------------

TEST(RegistrationLists, PermissionsAndStatusItems) {
  // Each entry is checked against its size, name and two numbers. Its localized names must be ENG,
  // then JPN, then an entry of all zeros.
  const struct {
    const platform::PermissionEntry* entry;
    const char* name;
    const char* eng;
    const char* jpn;
    int first, second;
  } cases[] = {
      {&host::permissionEntries[0], "ViewDirectory", "View Directory", "View Directory (JPN)", 1,
       0},
      {&host::permissionEntries[1], "ReadFile", "Read File", "Read File (JPN)", 1, 0},
      {&host::permissionEntries[2], "EditFile", "Edit File", "Edit File (JPN)", 2, 2},
      {&host::permissionEntries[3], "CreateFile", "Create File", "Create File (JPN)", 0, 3},
      {&host::permissionEntries[4], "DeleteFile", "Delete File", "Delete File (JPN)", 0, 4},
      {&host::permissionEntries[5], "ManageDirectory", "Manage Directory", "Manage Directory (JPN)",
       4, 4},
      {&host::statusEntries[0], "SoftwareStatus", "Software Status", "Software Status (JPN)", 2, 0},
      {&host::statusEntries[1], "DriverStatus", "Driver Status", "Driver Status (JPN)", 2, 0},
      {&host::statusEntries[2], "DiskStatus", "Disk Status", "Disk Status (JPN)", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry->entrySize, sizeof(platform::PermissionEntry));
    EXPECT_STREQ(c.entry->itemName, c.name);
    EXPECT_EQ(c.entry->localizedCount, 3u);
    EXPECT_EQ(c.entry->first, c.first);
    EXPECT_EQ(c.entry->second, c.second);
    const platform::DescriptionEntry* names = c.entry->localizedNames;
    EXPECT_EQ(names[0].entrySize, sizeof(platform::DescriptionEntry));
    EXPECT_STREQ(names[0].languageTag, "ENG");
    EXPECT_STREQ(names[0].text, c.eng);
    EXPECT_STREQ(names[1].languageTag, "JPN");
    EXPECT_STREQ(names[1].text, c.jpn);
    EXPECT_EQ(names[2].entrySize, 0u);
    EXPECT_EQ(names[2].languageTag, nullptr);
    EXPECT_EQ(names[2].text, nullptr);
  }
  static const platform::PermissionEntry zero{};
  // The last permission entry and the last status entry must be zero in every byte, as the lists'
  // terminators.
  EXPECT_EQ(std::memcmp(&host::permissionEntries[6], &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&host::statusEntries[3], &zero, sizeof zero), 0);
  EXPECT_STREQ(host::descriptionEntries[0].languageTag, "ENG");
  EXPECT_STREQ(host::descriptionEntries[1].languageTag, "JPN");
  // The description list ends with a null text after its ENG and JPN entries.
  EXPECT_EQ(host::descriptionEntries[2].text, nullptr);
}

}  // namespace
