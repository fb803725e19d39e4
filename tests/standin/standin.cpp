// Scriptable stand-in for the diagnostics program, started by the launch tests through the real
// process path.
//
// Its environment is empty, so it takes its behaviour from STANDIN.INI, section [Script], in its
// own directory (the tests copy it there as NVKDIAG.EXE), and records what happened in
// STANDIN.OUT, section [Run], beside it:
//   StartOnAttempt     show progress only from this start on (counted in STANDIN.OUT); 0: never
//   ProgressAfterMs    wait this long before the first progress
//   LoadPercent        the "LoadPercentComplete" written as progress (default 100)
//   LoadMs             a test run keeps loading this long after the progress, then writes
//                      "LoadPercentComplete" = "100" (bounded to 20 s)
//   TestMs             each test of a test run takes this long, one after the other, with
//                      "CurrentlyTesting" and a growing "PercentComplete" (bounded to 20 s per
//                      test); 0 (default): every result at once
//   CrashAfterProgress 1: die right after the progress, leaving "QDXStart" as it was
//   RunMs              stay running this long after the progress (bounded to 20 s)
//   HonourAbort        1 (default): end early when NV_RSTAT.INI asks "AbortTesting"
//   Window             1 (default): show a window of class "NVK.Tessara.StandIn" while running
//   Catalog            file in the directory copied to NV_REM.INI by an inspect run
//   NowLog             text of the configuration record an inspect run writes
//   NowLogFile         file in the directory copied to the configuration record instead
//   FailKeyword        a test run reports this test keyword as failed in NV_RERR.INI
//   ClearStartMark     1 (default): write "QDXStart" = "0" when done
//   WriteRecord        1 (default): an inspect run writes the catalog and the record; 0: neither
//   LingerMs           stay running this long after "QDXStart" = "0" (bounded to 20 s; ends
//                      early on "AbortTesting" when HonourAbort)
// Recorded: Starts, Decided (the start number once it chose silence or progress), CommandLine,
// Argc, Arg0..ArgN, WorkingDirectory, Environment ("empty" or the names seen), Aborted,
// Finished, and Exit<n> for start n as its very last file access, so that a test can wait
// for every program it started before it removes the directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/instance.h"
#include "platform/profile.h"

namespace {

// The stand-in plays a program whose writes succeed: a failed one is reported, so that a test
// that then waits in vain shows why.
void Write(std::string_view section, std::string_view key, std::string_view value,
           std::string_view file) {
  if (platform::WriteProfileString(section, key, value, file) != 1) {
    std::fprintf(stderr, "standin: cannot write %.*s\n", static_cast<int>(file.size()),
                 file.data());
  }
}

void Copy(std::string_view from, std::string_view to) {
  if (platform::CopyFileOverwrite(from, to) != 1) {
    std::fprintf(stderr, "standin: cannot copy %.*s\n", static_cast<int>(from.size()), from.data());
  }
}

constexpr int kMaxRunMs = 20000;

std::string dir;
int startNumber = 0;

std::string ScriptPath() {
  return dir + "STANDIN.INI";
}
std::string OutPath() {
  return dir + "STANDIN.OUT";
}

std::string Script(const char* key, const char* fallback = "") {
  std::string value = platform::ReadProfileString("Script", key, ScriptPath());
  return value.empty() ? fallback : value;
}
int ScriptInt(const char* key, int fallback) {
  std::string value = Script(key);
  return value.empty() ? fallback : std::atoi(value.c_str());
}

void Record(const std::string& key, const std::string& value) {
  Write("Run", key, value, OutPath());
}

// Records the exit, then ends the process without touching any file again.
[[noreturn]] void ExitNow(int code) {
  Record("Exit" + std::to_string(startNumber), "1");
  std::_Exit(code);
}

void Status(const std::string& section, const std::string& key, const std::string& value) {
  Write(section, key, value, dir + "NV_RSTAT.INI");
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The run ends early when asked to abort, and always when the test has removed the directory.
bool RunFor(int ms, bool honourAbort) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!platform::FileExists(ScriptPath())) ExitNow(0);
    if (honourAbort &&
        platform::ReadProfileString("Overall", "AbortTesting", dir + "NV_RSTAT.INI") == "1") {
      return true;
    }
    SleepMs(5);
  }
  return false;
}

// Runs the requested tests; false when the run was asked to abort before all of them ended.
bool WriteTestResults(const std::string& requestPath) {
  const int count =
      std::atoi(platform::ReadProfileString("Remote Tests", "NumberOfTests", requestPath).c_str());
  const std::string failKeyword = Script("FailKeyword");
  const int testMs = std::min(ScriptInt("TestMs", 0), kMaxRunMs);
  const bool honourAbort = ScriptInt("HonourAbort", 1) != 0;
  if (testMs > 0) {
    // Results exist from the start of a stepwise run, so that an aborted run shows them too.
    Status("Overall", "NumberOfTests", std::to_string(count));
    Status("Overall", "CompletedTests", "0");
    Status("Overall", "PercentComplete", "0");
  }
  int errors = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string entry =
        platform::ReadProfileString("Remote Tests", std::to_string(i), requestPath);
    const std::size_t comma = entry.find(", ");
    if (comma == std::string::npos) continue;
    const std::string device = entry.substr(0, comma);
    const std::string keyword = entry.substr(comma + 2);
    const bool failed = !failKeyword.empty() && keyword == failKeyword;
    if (testMs > 0) {
      Status(device + ":" + keyword, "CurrentlyTesting", "1");
      Status(device + ":" + keyword, "Status", "Testing");
      if (RunFor(testMs, honourAbort)) {
        Status(device + ":" + keyword, "CurrentlyTesting", "0");
        Status(device + ":" + keyword, "Status", "Aborted");
        return false;
      }
      Status(device + ":" + keyword, "CurrentlyTesting", "0");
      Status("Overall", "CompletedTests", std::to_string(i));
      // The last test's share is written with the overall result below.
      if (i < count) Status("Overall", "PercentComplete", std::to_string(i * 100 / count));
    }
    Status(device + ":" + keyword, "TestComplete", "1");
    Status(device + ":" + keyword, "Status", failed ? "Failed" : "Passed");
    if (failed) {
      ++errors;
      const std::string n = std::to_string(errors);
      const std::string errorFile = dir + "NV_RERR.INI";
      Write("Error List", n + "Device", device, errorFile);
      Write("Error List", n + "Keyword", keyword, errorFile);
      Write("Error List", n + "ErrorNumber", "E-0042", errorFile);
      Write("Error List", n + "Description", "Stand-in failure", errorFile);
      Write("Error List", n + "Recommended Action", "Replace it", errorFile);
      Write("Error List", "NumberOfErrors", n, errorFile);
    }
  }
  Status("Overall", "NumberOfTests", std::to_string(count));
  Status("Overall", "CompletedTests", std::to_string(count));
  Status("Overall", "PercentComplete", "100");
  Status("Overall", "Status", errors ? "Failed" : "Passed");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dir = std::filesystem::path(platform::OwnExecutablePath()).parent_path().string() + "/";
  platform::SetWindowDesktop(dir);

  const int starts = std::atoi(platform::ReadProfileString("Run", "Starts", OutPath()).c_str()) + 1;
  startNumber = starts;
  Record("Starts", std::to_string(starts));

  std::string commandLine;
  std::string inspectLog, requestFile;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i > 0) commandLine += " ";
    commandLine += arg;
    Record("Arg" + std::to_string(i), arg);
    if (arg.rfind("-f", 0) == 0) inspectLog = arg.substr(2);
    if (arg.rfind("-r", 0) == 0) requestFile = arg.substr(2);
  }
  Record("Argc", std::to_string(argc));
  Record("CommandLine", commandLine);
  std::error_code ignored;
  Record("WorkingDirectory", std::filesystem::current_path(ignored).string());
  std::string environment;
  for (const char* name : {"NVKQDX_SYSTEM_ROOT", "PATH", "HOME", "LANG"}) {
    if (std::getenv(name) != nullptr)
      environment += std::string(environment.empty() ? "" : ",") + name;
  }
  Record("Environment", environment.empty() ? "empty" : environment);

  const int startOn = ScriptInt("StartOnAttempt", 1);
  if (startOn == 0 || starts < startOn) {
    Record("Decided", std::to_string(starts));
    ExitNow(0);
  }

  std::unique_ptr<platform::TopLevelWindow> window;
  if (ScriptInt("Window", 1) != 0) window = platform::TopLevelWindow::create("NVK.Tessara.StandIn");

  SleepMs(ScriptInt("ProgressAfterMs", 0));
  Status("Overall", "LoadPercentComplete", Script("LoadPercent", "100"));
  Record("Decided", std::to_string(starts));
  // Dies without any clean-up of its own, as a crash would.
  if (ScriptInt("CrashAfterProgress", 0) != 0) ExitNow(3);

  const bool honourAbort = ScriptInt("HonourAbort", 1) != 0;
  bool aborted = false;
  if (!requestFile.empty()) {
    const int loadMs = std::min(ScriptInt("LoadMs", 0), kMaxRunMs);
    if (loadMs > 0) {
      aborted = RunFor(loadMs, honourAbort);
      if (!aborted) Status("Overall", "LoadPercentComplete", "100");
    }
    // The request is named relative to the working directory the agent gave.
    if (!aborted)
      aborted = !WriteTestResults(std::filesystem::absolute(requestFile, ignored).string());
  }

  const int runMs = std::min(ScriptInt("RunMs", 0), kMaxRunMs);
  if (aborted || RunFor(runMs, honourAbort)) {
    Status("Overall", "Status", "Aborted");
    Record("Aborted", "1");
  }

  if (!inspectLog.empty() && ScriptInt("WriteRecord", 1) != 0) {
    const std::string catalog = Script("Catalog");
    if (!catalog.empty()) Copy(dir + catalog, dir + "NV_REM.INI");
    const std::string nowLogFile = Script("NowLogFile");
    if (!nowLogFile.empty()) {
      Copy(dir + nowLogFile, inspectLog);
    } else {
      std::ofstream log(inspectLog, std::ios::binary | std::ios::trunc);
      log << Script("NowLog", "[System]\r\nMachine=Stand-in\r\n");
    }
  }

  window.reset();
  if (ScriptInt("ClearStartMark", 1) != 0) {
    Write("Settings", "QDXStart", "0", dir + "ZUDURIZ.INI");
  }
  (void)RunFor(std::min(ScriptInt("LingerMs", 0), kMaxRunMs), honourAbort);
  Record("Finished", "1");
  ExitNow(0);
}
