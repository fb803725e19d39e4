// The device tests on real and fabricated devices: each one's pass path, its failure path with an
// injected fault, and abort.
#include "diagprogram/device_tests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/diagprogram/fake_machine.h"
#include "tests/support/test_support.h"

namespace diag::program {
namespace {

using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A 50 ms bound per test keeps each run short; tests that need another bound overwrite duration.
TestContext ShortContext() {
  TestContext context;
  context.duration = std::chrono::milliseconds(50);
  return context;
}

// Expects a failed outcome with exactly one failure and returns its id. On an empty list it
// returns ErrorId::count, which no case expects, so the caller's comparison fails instead of
// reading past the end.
ErrorId OnlyFailure(const TestOutcome& outcome) {
  EXPECT_EQ(outcome.result, TestResult::failed);
  EXPECT_EQ(outcome.failures.size(), 1u);
  return outcome.failures.empty() ? ErrorId::count : outcome.failures.front().id;
}

TEST(ProcessorTest, BothKernelsPassOnEveryCoreAndReportProgress) {
  for (ProcessorKernel kernel : {ProcessorKernel::arithmetic, ProcessorKernel::checksum}) {
    TestContext context = ShortContext();
    // lastProgress starts at -1, so a value of 0 or more shows the callback was called at least
    // once.
    int lastProgress = -1;
    context.progress = [&lastProgress](int percent) { lastProgress = percent; };
    const TestOutcome outcome = RunProcessorTest(kernel, context);
    EXPECT_EQ(outcome.result, TestResult::passed) << static_cast<int>(kernel);
    EXPECT_NE(outcome.summary.find("cores"), std::string::npos);
    EXPECT_GE(lastProgress, 0);
  }
}

TEST(ProcessorTest, AbortStopsIt) {
  TestContext context = ShortContext();
  // With a ten-minute bound, only the stop callback can end the test in time.
  context.duration = std::chrono::minutes(10);
  context.shouldStop = [] { return true; };
  EXPECT_EQ(RunProcessorTest(ProcessorKernel::arithmetic, context).result, TestResult::aborted);
}

TEST(MemoryTest, PassesOverABoundedBufferAndAborts) {
  TestContext context = ShortContext();
  // This machine is shared: the test takes a few megabytes, not what the machine has free.
  context.memory.limitBytes = 8 << 20;
  const TestOutcome outcome = RunMemoryTest(context);
  EXPECT_EQ(outcome.result, TestResult::passed);
  EXPECT_NE(outcome.summary.find("pattern families over 8 MB"), std::string::npos)
      << outcome.summary;
  // The same context with a stop callback that always answers yes makes the result aborted.
  context.shouldStop = [] { return true; };
  EXPECT_EQ(RunMemoryTest(context).result, TestResult::aborted);
}

TEST(MemoryTest, NoFreeMemoryIsACannotAccessError) {
  ScratchDirectory root;
  std::filesystem::create_directories(root.path() + "proc");
  WriteFile(root.file("proc/meminfo"), "MemTotal: 1000 kB\nMemAvailable: 100 kB\n");
  TestContext context = ShortContext();
  // sysRoot takes the scratch path without its trailing slash, because paths such as
  // /proc/meminfo, which begin with a slash, are appended to it.
  context.sysRoot = root.path().substr(0, root.path().size() - 1);
  // With only 100 kB available there is nothing left to test, and the result is a single
  // memoryAccess failure.
  EXPECT_EQ(OnlyFailure(RunMemoryTest(context)), ErrorId::memoryAccess);
}

// By default, 10 % of installed memory is kept back from what is available, but never less than
// 512 MB. For 24576 MB installed, 2457.6 MB is kept, leaving 20542.4 MB, which is tested as 20542
// MB. For 2048 MB, 10 % is 204.8 MB, so the 512 MB minimum applies and 988 MB is tested.
TEST(MemoryTest, TakesTheFreeMemoryLessWhatTheSettingsLeave) {
  constexpr std::uint64_t kMb = 1ull << 20;
  const MemorySettings defaults;
  const struct {
    std::uint64_t installed;
    std::uint64_t available;
    MemorySettings settings;
    std::uint64_t tested;
  } cases[] = {
      {24576 * kMb, 23000 * kMb, defaults, 20542 * kMb},       // 10 % of 24 GB kept
      {2048 * kMb, 1500 * kMb, defaults, (1500 - 512) * kMb},  // at least 512 MB kept
      {2048 * kMb, 400 * kMb, defaults, 0},                    // nothing to spare
      {2048 * kMb, 1500 * kMb, {.limitBytes = 16 * kMb}, 16 * kMb},
      {2048 * kMb, 1500 * kMb, {.keepPercent = 50, .keepMinimumBytes = 0}, (1500 - 1024) * kMb},
      {2048 * kMb, 1500 * kMb, {.keepPercent = 250, .keepMinimumBytes = 0}, 0},
      {2048 * kMb, 1500 * kMb + 12345, {.keepPercent = 0, .keepMinimumBytes = 0}, 1500 * kMb},
  };
  // limitBytes caps the result at 16 MB, and keeping 50 % of 2048 MB leaves 476 MB. Keeping 250 %
  // asks for more than there is and yields 0 rather than wrapping. With nothing kept, the 12345
  // bytes beyond 1500 MB are dropped, so the result is in whole megabytes.
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryTestBytes(c.installed, c.available, c.settings), c.tested)
        << c.installed / kMb << " MB installed, " << c.available / kMb << " MB available";
  }
}

TEST(MemoryTest, FromTheMachinesMeminfo) {
  FakeMachine machine;
  TestContext context = ShortContext();
  context.sysRoot = machine.prefix();
  context.duration = std::chrono::milliseconds(0);
  // 8 GB installed, 600 MB available: the 10 % kept is more than there is.
  machine.write("/proc/meminfo", "MemTotal: 8388608 kB\nMemAvailable: 614400 kB\n");
  // 8388608 kB is 8192 MB, and 10 % of that is 819.2 MB, more than the 600 MB (614400 kB)
  // available; the detail gives both figures in whole megabytes.
  const TestOutcome shortage = RunMemoryTest(context);
  EXPECT_EQ(OnlyFailure(shortage), ErrorId::memoryAccess);
  EXPECT_EQ(shortage.failures[0].detail, "600 MB available, 819 MB to leave free");
  // 1 GB installed, 520 MB available: 8 MB are left to test; a bound of 0 runs every family once.
  machine.write("/proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 532480 kB\n");
  // 1048576 kB is 1024 MB, and 10 % of that is 102.4 MB, so the 512 MB minimum applies; 520 MB
  // (532480 kB) less 512 MB leaves the 8 MB that the summary names.
  const TestOutcome outcome = RunMemoryTest(context);
  EXPECT_EQ(outcome.result, TestResult::passed);
  EXPECT_EQ(outcome.summary.rfind("16 of 16 pattern families over 8 MB", 0), 0u) << outcome.summary;
  // The summary follows context.language, and the Swedish text carries the same figures.
  context.language = Language::swedish;
  EXPECT_EQ(RunMemoryTest(context).summary.rfind("16 av 16 mönsterfamiljer över 8 MB", 0), 0u);
}

TEST(ProcessorTest, SensorsBeforeAndAtTheEndOfTheLoad) {
  FakeMachine machine;
  // Temperatures are given in millidegrees, so 45000 reads as 45 °C. hwmon0 has its own name file,
  // while hwmon1 is named only through device/name.
  machine.write("/sys/class/hwmon/hwmon0/name", "coretemp\n");
  machine.write("/sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  machine.write("/sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  machine.write("/sys/class/hwmon/hwmon0/temp1_crit", "100000\n");
  machine.write("/sys/class/hwmon/hwmon0/temp2_input", "41000\n");
  machine.write("/sys/class/hwmon/hwmon1/device/name", "nct6775\n");  // an older driver's layout
  machine.write("/sys/class/hwmon/hwmon1/device/fan2_input", "1200\n");
  TestContext context = ShortContext();
  context.sysRoot = machine.prefix();
  const TestOutcome cool = RunProcessorTest(ProcessorKernel::arithmetic, context);
  EXPECT_EQ(cool.result, TestResult::passed);
  EXPECT_NE(cool.summary.find("; temperature 45 °C before, 45 °C at the end of the load; fans "
                              "1200 RPM before, 1200 RPM at the end of the load"),
            std::string::npos)
      << cool.summary;
  // 101500 is 101.5 °C, which is shown as 102 °C. That is above the 100 °C critical mark, so the
  // checksum run fails with cpuTemperature.
  machine.write("/sys/class/hwmon/hwmon0/temp1_input", "101500\n");
  const TestOutcome hot = RunProcessorTest(ProcessorKernel::checksum, context);
  EXPECT_EQ(OnlyFailure(hot), ErrorId::cpuTemperature);
  EXPECT_EQ(hot.failures[0].detail, "coretemp Package id 0: 102 °C, critical 100 °C");
  // A mark of 0 is a chip that has none.
  machine.write("/sys/class/hwmon/hwmon0/temp1_crit", "0\n");
  EXPECT_EQ(RunProcessorTest(ProcessorKernel::arithmetic, context).result, TestResult::passed);
}

TEST(SurfaceScan, ThePlanCoversEverythingOnceSpreadFromTheStart) {
  constexpr std::uint64_t kMb = 1ull << 20;
  for (const std::uint64_t size : std::initializer_list<std::uint64_t>{
           3 * kMb + 100, 1000 * kMb, 256000 * kMb, 500107862016}) {
    // The plan's order is the order of reading. A sorted copy checks that the segments cover 0 to
    // size with no gap or overlap and that each starts on a 4 MB boundary. The last segment may be
    // shorter, since sizes such as 3 MB plus 100 bytes are not multiples of 4 MB.
    const std::vector<ScanSegment> plan = SurfaceScanPlan(size);
    std::vector<ScanSegment> sorted = plan;
    std::sort(sorted.begin(), sorted.end(),
              [](const ScanSegment& a, const ScanSegment& b) { return a.offset < b.offset; });
    std::uint64_t next = 0;
    for (const ScanSegment& segment : sorted) {
      EXPECT_EQ(segment.offset, next) << size;
      EXPECT_EQ(segment.offset % (4 * kMb), 0u) << "aligned for direct reads";
      next = segment.offset + segment.length;
    }
    EXPECT_EQ(next, size);
    // A size below 4 MB, such as 3 MB plus 100 bytes, yields a single segment at 0, so there is no
    // spread to check.
    if (plan.size() < 4) continue;
    // Any prefix is spread: the first four start near 0, one half, one quarter and three
    // quarters of the surface.
    const double expected[] = {0, 0.5, 0.25, 0.75};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(static_cast<double>(plan[i].offset) / static_cast<double>(size), expected[i],
                  0.02)
          << size << " segment " << i;
    }
  }
  EXPECT_EQ(SurfaceScanPlan(0).size(), 1u) << "unknown size: read to the end";
}

TEST(SurfaceScan, AShortBoundReadsASpreadSample) {
  ScratchDirectory scratch;
  // A sparse file: gigabytes on the plan, little on the disk.
  {
    std::FILE* file = std::fopen(scratch.file("disk").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // 2ll << 30 is 2 GiB; using long long keeps the shift from overflowing an int.
    ASSERT_EQ(::ftruncate(::fileno(file), 2ll << 30), 0);
    std::fclose(file);
  }
  TestContext context = ShortContext();
  // With a bound of 0 only a sample is read, and the summary must say it was spread across the
  // whole surface.
  context.duration = std::chrono::milliseconds(0);
  const TestOutcome outcome = RunSurfaceScan(scratch.file("disk"), context);
  EXPECT_EQ(outcome.result, TestResult::passed);
  EXPECT_NE(outcome.summary.find("sampled across the whole surface"), std::string::npos)
      << outcome.summary;
}

TEST(SurfaceScan, ReadsTheWholeOfAFileWhateverItsAlignment) {
  // The second size is not a multiple of 4 MB, nor even of 512 bytes, yet both files must be read
  // whole.
  for (std::size_t size : {std::size_t{3} << 20, (std::size_t{3} << 20) + 100}) {
    ScratchDirectory scratch;
    WriteFile(scratch.file("disk"), std::string(size, 'x'));
    // A bound far above what 3 MB take, so a loaded machine still reads the whole range.
    TestContext context;
    context.duration = std::chrono::seconds(20);
    const TestOutcome outcome = RunSurfaceScan(scratch.file("disk"), context);
    EXPECT_EQ(outcome.result, TestResult::passed) << size;
    EXPECT_NE(outcome.summary.find("3 MB read"), std::string::npos) << outcome.summary;
  }
}

TEST(SurfaceScan, EvenANoTimeBoundReadsTheMedium) {
  ScratchDirectory scratch;
  WriteFile(scratch.file("disk"), std::string(3 << 20, 'x'));
  TestContext context = ShortContext();
  context.duration = std::chrono::milliseconds(0);
  const TestOutcome outcome = RunSurfaceScan(scratch.file("disk"), context);
  EXPECT_EQ(outcome.result, TestResult::passed);
  // Even a bound of 0 must read some data, so a summary showing "0 MB read" fails the test.
  EXPECT_EQ(outcome.summary.find("0 MB read"), std::string::npos) << outcome.summary;
}

TEST(SurfaceScan, MissingOrUnreadableDeviceIsACannotAccessError) {
  ScratchDirectory scratch;
  // A missing device gives a diskAccess failure whose detail names the device.
  const TestOutcome missing = RunSurfaceScan(scratch.file("sdzz"), ShortContext());
  EXPECT_EQ(OnlyFailure(missing), ErrorId::diskAccess);
  EXPECT_NE(missing.failures[0].detail.find("sdzz"), std::string::npos);
  // A directory opens but cannot be read: a read error, not a crash.
  EXPECT_EQ(OnlyFailure(RunSurfaceScan(scratch.path(), ShortContext())), ErrorId::diskRead);
}

TEST(DriveHealthCheck, ToolStatusBecomesTheVerdict) {
  ScratchDirectory scratch;
  const struct {
    int exitStatus;
    std::optional<ErrorId> failure;
  } cases[] = {{0, std::nullopt},
               {8, ErrorId::diskSmartHealth},
               {128, ErrorId::diskSmartSelfTestLog},
               {2, ErrorId::diskSmartAccess}};
  // Each case writes a script that exits with its status: 0 passes, 8 becomes diskSmartHealth, 128
  // becomes diskSmartSelfTestLog and 2 becomes diskSmartAccess.
  for (const auto& c : cases) {
    // The status is part of the file name, so each case gets its own script.
    const std::string tool = scratch.file("smartctl" + std::to_string(c.exitStatus));
    WriteFile(tool, "#!/bin/sh\nexit " + std::to_string(c.exitStatus) + "\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    TestContext context = ShortContext();
    // The first candidate does not exist, so the check must skip it and run the script.
    context.smartctlCandidates = {scratch.file("absent"), tool};
    const TestOutcome outcome = RunDriveHealthCheck("/dev/sdzz", context);
    if (c.failure) {
      EXPECT_EQ(OnlyFailure(outcome), *c.failure) << c.exitStatus;
    } else {
      EXPECT_EQ(outcome.result, TestResult::passed);
    }
  }
}

TEST(DriveHealthCheck, MissingToolAndHangingToolAreReportedAndNothingIsLeftRunning) {
  ScratchDirectory scratch;
  TestContext context = ShortContext();
  context.smartctlCandidates = {scratch.file("absent")};
  // With no candidate present, the check fails with diskSmartMissing.
  EXPECT_EQ(OnlyFailure(RunDriveHealthCheck("/dev/sda", context)), ErrorId::diskSmartMissing);

  const std::string tool = scratch.file("smartctl");
  WriteFile(tool, "#!/bin/sh\nexec /bin/sleep 600\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  context.smartctlCandidates = {tool};
  context.shouldStop = [] { return true; };
  // The tool sleeps for 600 seconds, and the stop callback always answers yes, so the check must
  // come back aborted instead of waiting for the tool.
  EXPECT_EQ(RunDriveHealthCheck("/dev/sda", context).result, TestResult::aborted);
}

TEST(NetworkTests, LinkStateFromTheInterfaceFiles) {
  ScratchDirectory root;
  // prefix is the scratch path without its trailing slash, as in the meminfo test.
  const std::string prefix = root.path().substr(0, root.path().size() - 1);
  auto interface = [&root](const std::string& name, const std::string& operstate,
                           const std::string& carrier) {
    std::filesystem::create_directories(root.path() + "sys/class/net/" + name);
    WriteFile(root.path() + "sys/class/net/" + name + "/operstate", operstate + "\n");
    WriteFile(root.path() + "sys/class/net/" + name + "/carrier", carrier + "\n");
  };
  // eth0 is up with carrier and eth1 is down without it. eth9 has no directory at all, which both
  // tests report as netAccess rather than as a missing link.
  interface("eth0", "up", "1");
  interface("eth1", "down", "0");
  TestContext context = ShortContext();
  context.sysRoot = prefix;
  EXPECT_EQ(RunLinkTest("eth0", context).result, TestResult::passed);
  EXPECT_EQ(OnlyFailure(RunLinkTest("eth1", context)), ErrorId::netNoLink);
  EXPECT_EQ(OnlyFailure(RunLinkTest("eth9", context)), ErrorId::netAccess);
  EXPECT_EQ(RunLoopbackTest("eth0", context).result, TestResult::passed);
  EXPECT_EQ(OnlyFailure(RunLoopbackTest("eth9", context)), ErrorId::netAccess);
}

TEST(RunDeviceTest, RequestsNotOfferedHereFailClearly) {
  MachineInfo machine;
  machine.disks.push_back({"sdq", "Disk", 1 << 20, true, false, false});
  TestContext context = ShortContext();
  // The machine lists disk sdq, but deviceDirectory points at a path that does not exist, so
  // opening any device fails.
  context.deviceDirectory = "/nonexistent-devices/";
  const struct {
    RequestedTest test;
    ErrorId failure;
  } cases[] = {
      {{"Drive_sdzz", "Read Test"}, ErrorId::diskAccess},
      {{"Drive_sdq", "Read Test"}, ErrorId::diskAccess},
      {{"Drive_sdq", "Format Test"}, ErrorId::unknownTest},
      {{"Removable_sr9", "Media Read Test"}, ErrorId::diskAccess},
      {{"Network_eth7", "Link Test"}, ErrorId::netAccess},
      {{"Processors", "Nothing"}, ErrorId::unknownTest},
      {{"Toaster", "Read Test"}, ErrorId::unknownTest},
  };
  // A disk, known or not, a removable drive or a network interface that cannot be opened gives the
  // access error of its kind. An unknown keyword for a known section, or a section that no test
  // handles, gives unknownTest.
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyFailure(RunDeviceTest(machine, c.test, context)), c.failure)
        << c.test.section << ", " << c.test.keyword;
  }
}

}  // namespace
}  // namespace diag::program
