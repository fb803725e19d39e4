// The device tests on real and fabricated devices: each one's pass path, its failure path with an
// injected fault, and abort.
#include "diagprogram/device_tests.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace diag::program {
namespace {

using testing_support::ScratchDirectory;
using testing_support::WriteFile;

TestContext ShortContext() {
  TestContext context;
  context.duration = std::chrono::milliseconds(50);
  return context;
}

ErrorId OnlyFailure(const TestOutcome& outcome) {
  EXPECT_EQ(outcome.result, TestResult::failed);
  EXPECT_EQ(outcome.failures.size(), 1u);
  return outcome.failures.empty() ? ErrorId::count : outcome.failures.front().id;
}

TEST(ProcessorTest, BothKernelsPassOnEveryCoreAndReportProgress) {
  for (ProcessorKernel kernel : {ProcessorKernel::arithmetic, ProcessorKernel::checksum}) {
    TestContext context = ShortContext();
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
  context.shouldStop = [] { return true; };
  EXPECT_EQ(RunMemoryTest(context).result, TestResult::aborted);
}

TEST(MemoryTest, NoFreeMemoryIsACannotAccessError) {
  ScratchDirectory root;
  std::filesystem::create_directories(root.path() + "proc");
  WriteFile(root.file("proc/meminfo"), "MemTotal: 1000 kB\nMemAvailable: 100 kB\n");
  TestContext context = ShortContext();
  context.sysRoot = root.path().substr(0, root.path().size() - 1);
  EXPECT_EQ(OnlyFailure(RunMemoryTest(context)), ErrorId::memoryAccess);
}

TEST(SurfaceScan, ReadsTheWholeOfAFileWhateverItsAlignment) {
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
  EXPECT_EQ(outcome.summary.find("0 MB read"), std::string::npos) << outcome.summary;
}

TEST(SurfaceScan, MissingOrUnreadableDeviceIsACannotAccessError) {
  ScratchDirectory scratch;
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
  for (const auto& c : cases) {
    const std::string tool = scratch.file("smartctl" + std::to_string(c.exitStatus));
    WriteFile(tool, "#!/bin/sh\nexit " + std::to_string(c.exitStatus) + "\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    TestContext context = ShortContext();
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
  EXPECT_EQ(OnlyFailure(RunDriveHealthCheck("/dev/sda", context)), ErrorId::diskSmartMissing);

  const std::string tool = scratch.file("smartctl");
  WriteFile(tool, "#!/bin/sh\nexec /bin/sleep 600\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  context.smartctlCandidates = {tool};
  context.shouldStop = [] { return true; };
  EXPECT_EQ(RunDriveHealthCheck("/dev/sda", context).result, TestResult::aborted);
}

TEST(NetworkTests, LinkStateFromTheInterfaceFiles) {
  ScratchDirectory root;
  const std::string prefix = root.path().substr(0, root.path().size() - 1);
  auto interface = [&root](const std::string& name, const std::string& operstate,
                           const std::string& carrier) {
    std::filesystem::create_directories(root.path() + "sys/class/net/" + name);
    WriteFile(root.path() + "sys/class/net/" + name + "/operstate", operstate + "\n");
    WriteFile(root.path() + "sys/class/net/" + name + "/carrier", carrier + "\n");
  };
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
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyFailure(RunDeviceTest(machine, c.test, context)), c.failure)
        << c.test.section << ", " << c.test.keyword;
  }
}

}  // namespace
}  // namespace diag::program
