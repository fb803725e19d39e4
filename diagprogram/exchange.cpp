// The exchange files shared with the agent, written and read through the profile layer.
#include "diagprogram/exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "diagprogram/messages.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace diag::program {
namespace {

// Passes one key to the profile layer and returns its result unchanged, so callers can fold
// several writes into one success flag with &=.
int Write(const std::string& file, const std::string& section, const std::string& key,
          const std::string& value) {
  return platform::WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(),
                                              file.c_str());
}

std::string Number(int value) {
  return std::to_string(value);
}

// An empty text gives no value, a negative number gives 0, and anything above 3600000 is held at
// 3600000; for example "5000000" yields 3600000.
std::optional<int> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 0) return 0;
  return static_cast<int>(value > 3600000 ? 3600000 : value);
}

// A count of whole units: decimal digits only.
std::optional<std::uint64_t> ParseCount(const std::string& text) {
  // Rejects a leading sign or space before strtoull sees the text, so "-5" or " 5" gives no value.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Any trailing character, as in "512MB", makes the whole value count as missing.
  if (*end != '\0') return std::nullopt;
  return value;
}

// The temporary sits in the same directory as the target, with ".new" appended to its name.
std::string TemporaryBeside(const std::string& path) {
  return path + ".new";
}

}  // namespace

int WriteCatalog(const std::string& path, const ProgramVersion& version,
                 const std::vector<CatalogDeviceEntry>& devices) {
  // Profile writes add to an existing file, so keys left from an earlier attempt would otherwise
  // merge into the new catalog.
  const std::string temporary = TemporaryBeside(path);
  (void)platform::DeleteFileAt(temporary);  // a leftover of an interrupted run, if any
  // Each write can fail on its own; ok gathers them so that a single failure discards the whole
  // temporary file.
  int ok = Write(temporary, "Diagnostics", "QDXFrontEndVersion", version.version);
  ok &= Write(temporary, "Diagnostics", "QDXFrontEndDate", version.date);
  ok &= Write(temporary, "Diagnostics", "QDXFrontEndTime", version.time);
  for (const CatalogDeviceEntry& device : devices) {
    ok &= Write(temporary, device.section, "Title", CleanText(device.title));
    ok &= Write(temporary, device.section, "Description", CleanText(device.description));
    ok &= Write(temporary, device.section, "NumberOfTests",
                Number(static_cast<int>(device.tests.size())));
    for (std::size_t i = 0; i < device.tests.size(); ++i) {
      // Test keys are numbered from 1 in the order of device.tests: the second test of a device
      // writes "2Media", "2Keyword" and "2Description".
      const std::string k = Number(static_cast<int>(i + 1));
      const CatalogTestEntry& test = device.tests[i];
      ok &= Write(temporary, device.section, k + "Media", Number(test.media));
      ok &= Write(temporary, device.section, k + "Keyword", CleanText(test.keyword));
      ok &= Write(temporary, device.section, k + "Description", CleanText(test.description));
    }
  }
  // The target is replaced only when every key was written; otherwise the temporary is removed and
  // the old catalog stays as it was.
  if (!ok || !platform::MoveFileByCopy(temporary, path)) {
    (void)platform::DeleteFileAt(temporary);
    return 0;
  }
  return 1;
}

int WriteTextFileAtomically(const std::string& path, const std::string& content) {
  const std::string temporary = TemporaryBeside(path);
  // "wb" truncates any leftover temporary and keeps the bytes exactly as given, without line-end
  // translation.
  std::FILE* file = platform::OpenFile(temporary, "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // The close is checked as well, because buffered data reaches the file only then, and a failed
  // flush must not be moved over the target.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || !platform::MoveFileByCopy(temporary, path)) {
    (void)platform::DeleteFileAt(temporary);
    return 0;
  }
  return 1;
}

int WriteConfigRecord(const std::string& path, const std::vector<RecordSection>& sections) {
  return WriteTextFileAtomically(path, FormatRecord(sections));
}

TestRequest ReadTestRequest(const std::string& path) {
  TestRequest request;
  // A missing file gives an empty request with readable false, which callers can tell apart from a
  // file that lists no tests.
  request.readable = platform::FileExists(path);
  if (!request.readable) return request;
  const int count = static_cast<int>(
      platform::GetPrivateProfileIntA("Remote Tests", "NumberOfTests", 0, path.c_str()));
  // The loop stops at 10000 entries whatever NumberOfTests says; a missing count reads as 0 and
  // gives no tests.
  for (int n = 1; n <= count && n <= 10000; ++n) {
    const std::string entry = platform::ReadProfileString("Remote Tests", Number(n), path);
    const std::size_t comma = entry.find(',');
    if (comma == std::string::npos) continue;
    RequestedTest test;
    // Example: "Memory , Quick" gives section "Memory" and keyword "Quick". Spaces before the
    // comma and after it are dropped, and spaces at the keyword's end are kept.
    test.section = entry.substr(0, comma);
    std::size_t start = comma + 1;
    while (start < entry.size() && entry[start] == ' ') ++start;
    test.keyword = entry.substr(start);
    while (!test.section.empty() && test.section.back() == ' ') test.section.pop_back();
    // An entry such as ",Quick" or "Memory," has an empty part and is passed over, like an entry
    // without a comma.
    if (test.section.empty() || test.keyword.empty()) continue;
    request.tests.push_back(std::move(test));
  }
  request.durationMs =
      ParseDuration(platform::ReadProfileString("Remote Tests", "TestDurationMs", path));
  return request;
}

// A null value is passed on as a null string, which setTestState uses to remove a key. Write
// results are ignored, so status updates are best effort.
void StatusFile::write(const std::string& section, const char* key, const std::string* value) {
  (void)platform::WritePrivateProfileStringA(section.c_str(), key, value ? value->c_str() : nullptr,
                                             path_.c_str());
}

void StatusFile::setLoadPercent(int percent) {
  const std::string value = Number(percent);
  write("Overall", "LoadPercentComplete", &value);
}

void StatusFile::setPercentComplete(int percent) {
  const std::string value = Number(percent);
  write("Overall", "PercentComplete", &value);
}

void StatusFile::setNumberOfTests(int count) {
  const std::string value = Number(count);
  write("Overall", "NumberOfTests", &value);
}

void StatusFile::setCompletedTests(int count) {
  const std::string value = Number(count);
  write("Overall", "CompletedTests", &value);
}

void StatusFile::setOverallStatus(const std::string& text) {
  const std::string value = CleanText(text);
  write("Overall", "Status", &value);
}

void StatusFile::setTestState(const RequestedTest& test, bool currentlyTesting, bool complete,
                              const std::string& status) {
  const std::string section = test.section + ":" + test.keyword;
  // Static, so the pointer handed to write stays valid and no string is built on each call.
  static const std::string kOne = "1";
  const std::string clean = CleanText(status);
  write(section, "Status", &clean);
  // A false flag passes null, so the key is removed rather than written as "0".
  write(section, "CurrentlyTesting", currentlyTesting ? &kOne : nullptr);
  write(section, "TestComplete", complete ? &kOne : nullptr);
}

bool StatusFile::abortRequested() const {
  // Any value other than exactly "1", including a missing key, means no abort.
  return platform::ReadProfileString("Overall", "AbortTesting", path_) == "1";
}

void ErrorFile::addError(const std::string& device, const std::string& keyword,
                         const std::string& code, const std::string& description,
                         const std::string& action) {
  // Numbering continues from count_, so after start() the first error writes "1Device", "1Keyword"
  // and so on.
  const std::string n = Number(count_ + 1);
  (void)Write(path_, "Error List", n + "Device", CleanText(device));
  (void)Write(path_, "Error List", n + "Keyword", CleanText(keyword));
  (void)Write(path_, "Error List", n + "ErrorNumber", CleanText(code));
  (void)Write(path_, "Error List", n + "Description", CleanText(description, 400));
  (void)Write(path_, "Error List", n + "Recommended Action", CleanText(action, 400));
  // count_ is raised only after the error's own keys are written, and NumberOfErrors is rewritten
  // last.
  ++count_;
  (void)Write(path_, "Error List", "NumberOfErrors", Number(count_));
}

void ErrorFile::start() {
  // Resets the in-memory numbering as well, so later errors are numbered from "1" instead of
  // continuing an earlier run's numbers.
  count_ = 0;
  (void)Write(path_, "Error List", "NumberOfErrors", "0");
}

void ErrorFile::setRunError(const std::string& text) {
  (void)Write(path_, "Overall", "Error", CleanText(text, 400));
}

StartMark ReadStartMark(const ExchangePaths& paths) {
  // The values captured here are the reference that StartMarkWritten later compares against.
  return {platform::ReadProfileString("Settings", "QDXStart", paths.handshake()),
          platform::ReadProfileString("Settings", "Counter", paths.handshake())};
}

bool StartMarkWritten(const ExchangePaths& paths, const StartMark& atStart) {
  const StartMark now = ReadStartMark(paths);
  // Example: Counter "7" at start and "8" now returns true, even if QDXStart already reads "0"
  // again.
  return now.qdxStart == "1" || now.counter != atStart.counter;
}

int MarkProgramEnded(const ExchangePaths& paths) {
  return Write(paths.handshake(), "Settings", "QDXStart", "0");
}

MemoryKeep ReadMemorySettings(const ExchangePaths& paths) {
  MemoryKeep keep;
  const std::string file = paths.handshake();
  if (const auto percent =
          ParseCount(platform::ReadProfileString("Settings", "MemoryKeepPercent", file))) {
    // A percentage such as "250" is held at 100; "-5" or "10%" fail ParseCount and keep the
    // default of 10.
    keep.percent = static_cast<unsigned>(std::min<std::uint64_t>(*percent, 100));
  }
  if (const auto megabytes =
          ParseCount(platform::ReadProfileString("Settings", "MemoryKeepMB", file))) {
    keep.minimumMegabytes = *megabytes;
  }
  if (const auto limit =
          ParseCount(platform::ReadProfileString("Settings", "MemoryTestLimitMB", file))) {
    // "0" parses to 0, the same value that stands for no limit.
    keep.limitMegabytes = *limit;
  }
  return keep;
}

std::optional<int> ReadDurationSetting(const ExchangePaths& paths) {
  return ParseDuration(
      platform::ReadProfileString("Settings", "TestDurationMs", paths.handshake()));
}

}  // namespace diag::program
