// The tests this program offers per device: the catalog entries, and running one requested test
// on the real device within a time bound, with progress and an abort check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagprogram/exchange.h"
#include "diagprogram/machine.h"
#include "diagprogram/messages.h"

namespace diag::program {

struct TestContext {
  std::chrono::milliseconds duration{30000};
  std::function<bool()> shouldStop;           // the run was aborted
  std::function<void(int percent)> progress;  // 0..100 within the test
  std::string sysRoot;                        // prefix for /sys and /proc reads
  std::string deviceDirectory = "/dev/";
  // Where the drive self-test tool may lie (the program runs with an empty environment).
  std::vector<std::string> smartctlCandidates{"/usr/sbin/smartctl", "/sbin/smartctl",
                                              "/usr/bin/smartctl", "/usr/local/sbin/smartctl"};
};

struct TestFailure {
  ErrorId id;
  std::string detail;
};

enum class TestResult { passed, failed, aborted };

struct TestOutcome {
  TestResult result = TestResult::passed;
  std::vector<TestFailure> failures;
  std::string summary;  // what was done, for the status line ("512 MB read at 180 MB/s")
};

// The first installed candidate, or empty.
std::string FindSmartctl(const TestContext& context);

// The catalog: processors, memory, each drive, each network interface, removable drives.
std::vector<CatalogDeviceEntry> BuildCatalog(const MachineInfo& machine, bool smartctlInstalled);

// Runs one requested test. A test this machine does not offer fails with unknownTest.
TestOutcome RunDeviceTest(const MachineInfo& machine, const RequestedTest& test,
                          const TestContext& context);

// The building blocks, exposed for tests with injected faults.
TestOutcome RunProcessorTest(bool checksum, const TestContext& context);
TestOutcome RunMemoryTest(const TestContext& context);
TestOutcome RunSequentialRead(const std::string& devicePath, std::uint64_t limitBytes,
                              const TestContext& context);
TestOutcome RunSmartCheck(const std::string& devicePath, const TestContext& context);
TestOutcome RunLinkTest(const std::string& interface, const TestContext& context);
TestOutcome RunLoopbackTest(const std::string& interface, const TestContext& context);

}  // namespace diag::program
