// The tests this program offers per device: the catalog entries, and running one requested test
// on the real device within a time bound, with progress and an abort check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagprogram/exchange.h"
#include "diagprogram/hardware_errors.h"
#include "diagprogram/machine.h"
#include "diagprogram/messages.h"

namespace diag::program {

// How much memory the memory test leaves to the rest of the machine ([Settings] of ZUDURIZ.INI).
struct MemorySettings {
  unsigned keepPercent = 10;                      // of the installed memory
  std::uint64_t keepMinimumBytes = 512ull << 20;  // at least this much
  std::uint64_t limitBytes = 0;                   // test at most this much; 0: no limit
};

struct TestContext {
  std::chrono::milliseconds duration{30000};
  std::function<bool()> shouldStop;           // the run was aborted
  std::function<void(int percent)> progress;  // 0..100 within the test
  std::string sysRoot;  // prefix of every source read: /sys, /proc, /dev/kmsg, smartctl, hwdata
  std::string deviceDirectory = "/dev/";
  Language language = Language::english;  // of the summaries and failure details
  std::string baselineRecord;             // the baseline configuration record; empty: none
  MemorySettings memory;
  // Where the drive self-test tool may lie below sysRoot (the program runs with an empty
  // environment).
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
  std::vector<std::string> warnings;  // a passed test's findings that need watching
  std::string summary;  // what was done, for the status line ("512 MB read at 180 MB/s")
};

// The first installed candidate below the context's root, with the root, or empty.
std::string FindSmartctl(const TestContext& context);

struct CatalogOptions {
  bool healthToolInstalled = false;  // smartctl is there: drives offer the health check
  Language language = Language::english;
};

// The catalog: processors, memory, each drive, each network interface, removable drives.
std::vector<CatalogDeviceEntry> BuildCatalog(const MachineInfo& machine,
                                             const CatalogOptions& options);

// How much memory the memory test takes: the available memory less what the settings leave to
// the machine (a share of the installed memory, and at least a minimum), within the limit,
// rounded down to whole megabytes. 0 when nothing is left.
std::uint64_t MemoryTestBytes(std::uint64_t installedBytes, std::uint64_t availableBytes,
                              const MemorySettings& settings);

// One stretch of the surface scan: read from start to end before the next.
struct ScanSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The surface scan's segments of a device of `deviceBytes`, in the order it reads them: every
// byte once, and ordered so that the segments read when a time bound ends the scan are spread
// evenly over the whole surface (0, 1/2, 1/4, 3/4, 1/8 ...). A device of unknown size (0) has
// one open-ended segment.
std::vector<ScanSegment> SurfaceScanPlan(std::uint64_t deviceBytes);

// Runs one requested test. A test this machine does not offer fails with unknownTest.
TestOutcome RunDeviceTest(const MachineInfo& machine, const RequestedTest& test,
                          const TestContext& context);

// The building blocks, exposed for tests with injected faults.
enum class ProcessorKernel { arithmetic, checksum };
TestOutcome RunProcessorTest(ProcessorKernel kernel, const TestContext& context);
TestOutcome RunHardwareErrorCheck(ErrorScope scope, const TestContext& context);
TestOutcome RunMemoryTest(const TestContext& context);
TestOutcome RunSurfaceScan(const std::string& devicePath, const TestContext& context);
TestOutcome RunDriveHealthCheck(const std::string& devicePath, const TestContext& context);
TestOutcome RunLinkTest(const std::string& interface, const TestContext& context);
TestOutcome RunLoopbackTest(const std::string& interface, const TestContext& context);

}  // namespace diag::program
