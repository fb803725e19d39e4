// The exchange files shared with the agent: catalog, configuration record, test request, status,
// errors and the start handshake. Every write goes through the profile layer and replaces the
// file atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagprogram/machine.h"
#include "state/exchange_names.h"

namespace diag::program {

// The files of the program's own directory (`directory` ends in '/').
struct ExchangePaths {
  std::string directory;
  std::string catalog() const { return directory + "NV_REM.INI"; }
  std::string status() const { return directory + "NV_RSTAT.INI"; }
  std::string errors() const { return directory + "NV_RERR.INI"; }
  std::string handshake() const { return directory + state::kHandshakeFileName; }
};

struct CatalogTestEntry {
  std::string keyword;
  std::string description;
  int media = 0;  // 1: the test needs a removable medium (the agent leaves it out)
};

struct CatalogDeviceEntry {
  std::string section;
  std::string title;
  std::string description;
  std::vector<CatalogTestEntry> tests;
};

struct ProgramVersion {
  std::string version;
  std::string date;
  std::string time;
};

// Writes the catalog: section "Diagnostics", then one section per device. Built in a temporary
// file beside `path` and moved over it, so a reader sees the old or the complete new catalog.
// Returns 1 on success.
int WriteCatalog(const std::string& path, const ProgramVersion& version,
                 const std::vector<CatalogDeviceEntry>& devices);

// Replaces the file with `content` atomically (temporary file, then move). Returns 1 on success.
int WriteTextFileAtomically(const std::string& path, const std::string& content);

// The configuration record in its text form (FormatRecord). Returns 1 on success.
int WriteConfigRecord(const std::string& path, const std::vector<RecordSection>& sections);

struct RequestedTest {
  std::string section;
  std::string keyword;
};

struct TestRequest {
  bool readable = false;  // the file exists
  std::vector<RequestedTest> tests;
  // "TestDurationMs" in "Remote Tests": this program's own addition, to shorten each test.
  std::optional<int> durationMs;
};

// Reads section "Remote Tests": "1".."NumberOfTests" = "Section, Keyword". Entries that are
// missing or lack the comma are passed over.
TestRequest ReadTestRequest(const std::string& path);

// The status file NV_RSTAT.INI.
class StatusFile {
 public:
  explicit StatusFile(std::string path) : path_(std::move(path)) {}
  void setLoadPercent(int percent);
  void setPercentComplete(int percent);
  void setNumberOfTests(int count);
  void setCompletedTests(int count);
  void setOverallStatus(const std::string& text);
  // The section "Section:Keyword" of one test. Absent flags are removed.
  void setTestState(const RequestedTest& test, bool currentlyTesting, bool complete,
                    const std::string& status);
  // [Overall] "AbortTesting" is "1".
  bool abortRequested() const;
  const std::string& path() const { return path_; }

 private:
  void write(const std::string& section, const char* key, const std::string* value);
  std::string path_;
};

// The error file NV_RERR.INI. Each error's keys are written before the count that makes them
// visible.
class ErrorFile {
 public:
  explicit ErrorFile(std::string path) : path_(std::move(path)) {}
  // Writes "NumberOfErrors" = "0": a run without errors says so.
  void start();
  void addError(const std::string& device, const std::string& keyword, const std::string& code,
                const std::string& description, const std::string& action);
  void setRunError(const std::string& text);
  int count() const { return count_; }

 private:
  std::string path_;
  int count_ = 0;
};

// The agent's start bookkeeping in ZUDURIZ.INI: it writes "QDXStart" = "1" and a new "Counter"
// only after the program has started.
struct StartMark {
  std::string qdxStart;
  std::string counter;
};
StartMark ReadStartMark(const ExchangePaths& paths);
// True when the agent has marked this start: "QDXStart" is "1" or "Counter" has moved on.
bool StartMarkWritten(const ExchangePaths& paths, const StartMark& atStart);

// Signals the end of the program to the agent: [Settings] "QDXStart" = "0" in ZUDURIZ.INI.
int MarkProgramEnded(const ExchangePaths& paths);

// [Settings] "TestDurationMs" of ZUDURIZ.INI: an administrator's bound on each test.
std::optional<int> ReadDurationSetting(const ExchangePaths& paths);

// What the memory test leaves free, from [Settings] of ZUDURIZ.INI: "MemoryKeepPercent" of the
// installed memory (default 10), at least "MemoryKeepMB" megabytes (default 512), and at most
// "MemoryTestLimitMB" megabytes tested (default: no limit). Values that are not numbers keep
// their defaults; a percentage above 100 counts as 100.
struct MemoryKeep {
  unsigned percent = 10;
  std::uint64_t minimumMegabytes = 512;
  std::uint64_t limitMegabytes = 0;  // 0: no limit
};
MemoryKeep ReadMemorySettings(const ExchangePaths& paths);

}  // namespace diag::program
