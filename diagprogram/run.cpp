// The run loop: inspect and test runs, progress, abort and the result files.
#include "diagprogram/run.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "diagprogram/device_tests.h"
#include "diagprogram/machine.h"
#include "platform/files.h"

namespace diag::program {
namespace {

using Clock = std::chrono::steady_clock;

// Not constexpr: std::string is not a literal type for every compiler this builds with.
const ProgramVersion kVersion{"1.0.0", "2026-12-12", "14:00"};
constexpr std::chrono::milliseconds kDefaultDuration{30000};
// A cancel must stop a test within 200 ms: the status file is polled at half that, which leaves
// the other half for the test to reach its next abort check (every few megabytes of memory or a
// drive read, a fraction of a second of processor work).
constexpr std::chrono::milliseconds kAbortPoll{100};
// Progress writes are atomic file replacements: a few per second are plenty for a page that
// reloads every 5 seconds.
constexpr std::chrono::milliseconds kProgressInterval{250};

// Watches "AbortTesting" and the terminate flag on its own thread, so a test kernel busy in a
// long pass still learns of the abort within the poll interval.
class AbortWatcher {
 public:
  AbortWatcher(const StatusFile& status, const std::atomic<bool>* terminate)
      : status_(status), terminate_(terminate), thread_([this] { watch(); }) {}
  ~AbortWatcher() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool aborted() const { return aborted_.load() || (terminate_ && terminate_->load()); }

 private:
  void watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!finished_) {
      if (status_.abortRequested()) aborted_ = true;
      wake_.wait_for(hold, kAbortPoll);
    }
  }
  const StatusFile& status_;
  const std::atomic<bool>* terminate_;
  std::atomic<bool> aborted_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};

std::string ErrorLine(const ErrorText& text, const std::string& detail) {
  std::string line(text.description);
  if (!detail.empty()) line += ": " + detail;
  return line;
}

std::string ResolveRequestPath(const RunOptions& options, const std::string& requestPath) {
  if (!requestPath.empty() && requestPath.front() == '/') return platform::ResolvePath(requestPath);
  return platform::ResolvePath(options.workingDirectory + requestPath);
}

// Megabytes from a setting as bytes, within what a machine can hold.
std::uint64_t Megabytes(std::uint64_t megabytes) {
  return std::min<std::uint64_t>(megabytes, std::uint64_t{1} << 40) << 20;
}

std::chrono::milliseconds ChooseDuration(const RunOptions& options, const TestRequest& request) {
  if (request.durationMs) return std::chrono::milliseconds(*request.durationMs);
  if (const std::optional<int> setting = ReadDurationSetting(options.paths)) {
    return std::chrono::milliseconds(*setting);
  }
  return kDefaultDuration;
}

// A run-level failure: the error file says why, the status file says the run is over.
int EndWithRunError(const RunOptions& options, StatusFile& status, ErrorId id) {
  const ErrorText text = LookUpError(id, options.language);
  ErrorFile errors(options.paths.errors());
  errors.start();
  errors.setRunError(std::string(text.description) + ". " + std::string(text.action));
  status.setLoadPercent(100);
  status.setNumberOfTests(0);
  status.setCompletedTests(0);
  status.setOverallStatus(std::string(LookUpStatus(StatusWord::failed, options.language)));
  status.setPercentComplete(100);
  return 1;
}

}  // namespace

int RunInspect(const RunOptions& options, const std::string& recordPath) {
  StatusFile status(options.paths.status());
  status.setLoadPercent(10);
  // The inspection is bounded (file reads only, well under a second) and runs to its end even
  // when a cancel arrives: the agent completes an inspect run only when both the catalog and the
  // record exist, so stopping half-way would leave it waiting.
  const MachineInfo machine = InspectMachine(options.sysRoot, options.language);
  status.setLoadPercent(60);
  TestContext probe;
  probe.sysRoot = options.sysRoot;
  const CatalogOptions catalog{.healthToolInstalled = !FindSmartctl(probe).empty(),
                               .language = options.language};
  const int recordWritten = WriteConfigRecord(recordPath, machine.record);
  status.setLoadPercent(80);
  const int catalogWritten =
      WriteCatalog(options.paths.catalog(), kVersion, BuildCatalog(machine, catalog));
  status.setLoadPercent(100);
  if (!recordWritten || !catalogWritten) {
    ErrorFile errors(options.paths.errors());
    errors.setRunError(recordWritten ? "Cannot write the test catalog"
                                     : "Cannot write the configuration record " + recordPath);
    return 1;
  }
  return 0;
}

int RunTests(const RunOptions& options, const std::string& requestPath) {
  // Results of an earlier run must not mix with this one. The agent can ask for an abort only
  // after it has seen this run's load progress, so nothing of its is lost here.
  (void)platform::DeleteFileAt(options.paths.status());
  (void)platform::DeleteFileAt(options.paths.errors());
  StatusFile status(options.paths.status());
  status.setLoadPercent(5);
  const TestRequest request = ReadTestRequest(ResolveRequestPath(options, requestPath));
  if (!request.readable) return EndWithRunError(options, status, ErrorId::requestMissing);
  status.setLoadPercent(30);
  AbortWatcher watcher(status, options.terminate);
  const MachineInfo machine = InspectMachine(options.sysRoot, options.language);
  // Errors name the device by its catalog title, as the administrator chose it.
  std::map<std::string, std::string> titles;
  for (const CatalogDeviceEntry& device :
       BuildCatalog(machine, {.healthToolInstalled = true, .language = options.language})) {
    titles[device.section] = device.title;
  }
  status.setLoadPercent(70);

  const int total = static_cast<int>(request.tests.size());
  ErrorFile errors(options.paths.errors());
  errors.start();
  status.setNumberOfTests(total);
  status.setCompletedTests(0);
  status.setPercentComplete(0);
  status.setLoadPercent(100);

  TestContext context;
  context.duration = ChooseDuration(options, request);
  context.sysRoot = options.sysRoot;
  context.language = options.language;
  context.shouldStop = [&watcher] { return watcher.aborted(); };
  // The baseline record lies beside the program, under whatever case it was given.
  if (const std::string baseline = platform::ResolvePath(options.paths.directory + "BASE.LOG");
      platform::FileExists(baseline)) {
    context.baselineRecord = baseline;
  }
  const MemoryKeep keep = ReadMemorySettings(options.paths);
  context.memory = {.keepPercent = keep.percent,
                    .keepMinimumBytes = Megabytes(keep.minimumMegabytes),
                    .limitBytes = Megabytes(keep.limitMegabytes)};

  const Language language = options.language;
  int completed = 0;
  bool anyFailed = false;
  bool aborted = false;
  for (int index = 0; index < total; ++index) {
    const RequestedTest& test = request.tests[static_cast<std::size_t>(index)];
    if (watcher.aborted()) {
      aborted = true;
      break;
    }
    status.setTestState(test, true, false,
                        std::string(LookUpStatus(StatusWord::testing, language)));
    int lastPercent = -1;
    Clock::time_point lastWrite{};
    context.progress = [&](int percent) {
      const int overall = (index * 100 + percent) / total;
      const auto now = Clock::now();
      if (overall != lastPercent && now - lastWrite >= kProgressInterval) {
        status.setPercentComplete(overall);
        lastPercent = overall;
        lastWrite = now;
      }
    };
    const TestOutcome outcome = RunDeviceTest(machine, test, context);
    std::string text;
    switch (outcome.result) {
      case TestResult::passed: {
        // Findings that need watching come first: the status text is cut at its limit.
        std::string details;
        for (const std::string& warning : outcome.warnings) {
          details += (details.empty() ? "" : "; ") + warning;
        }
        if (!outcome.summary.empty()) details += (details.empty() ? "" : "; ") + outcome.summary;
        text = std::string(LookUpStatus(
            outcome.warnings.empty() ? StatusWord::passed : StatusWord::passedWithWarnings,
            language));
        if (!details.empty()) text += " (" + details + ")";
        break;
      }
      case TestResult::failed:
        anyFailed = true;
        text = std::string(LookUpStatus(StatusWord::failed, language));
        // The first error also in the test's own line: the agent shows the failure analysis
        // only to a page drawn while the run lasts, which a test that fails at once can miss.
        if (!outcome.failures.empty()) {
          const ErrorText first = LookUpError(outcome.failures.front().id, language);
          text += " (" + std::string(first.code) + " - " + std::string(first.description) + ")";
        }
        for (const TestFailure& failure : outcome.failures) {
          const ErrorText error = LookUpError(failure.id, language);
          const auto title = titles.find(test.section);
          errors.addError(title != titles.end() ? title->second : test.section, test.keyword,
                          std::string(error.code), ErrorLine(error, failure.detail),
                          std::string(error.action));
        }
        break;
      case TestResult::aborted:
        aborted = true;
        text = std::string(LookUpStatus(StatusWord::aborted, language));
        break;
    }
    status.setTestState(test, false, true, text);
    if (aborted) break;
    ++completed;
    status.setCompletedTests(completed);
    status.setPercentComplete((index + 1) * 100 / total);
  }

  StatusWord overall = StatusWord::allPassed;
  if (aborted) {
    overall = StatusWord::aborted;
  } else if (anyFailed) {
    overall = StatusWord::someFailed;
  } else if (total == 0) {
    overall = StatusWord::noTests;
  }
  status.setOverallStatus(std::string(LookUpStatus(overall, language)));
  status.setCompletedTests(completed);
  // The run is over, aborted or not: 100 lets the pages show the final status.
  status.setPercentComplete(100);
  return 0;
}

}  // namespace diag::program
