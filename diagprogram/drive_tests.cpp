// The drive tests: the surface scan (direct, aligned, large reads spread over the whole surface)
// and the health check through the drive health tool, with its short self-test.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "diagprogram/device_tests.h"
#include "diagprogram/kernels.h"
#include "diagprogram/outcome.h"
#include "diagprogram/smart.h"
#include "diagprogram/tool_process.h"
#include "platform/unique_fd.h"

namespace diag::program {
namespace {

constexpr std::uint64_t kMegabyte = 1ull << 20;
// One read: large enough that the per-request cost vanishes beside the transfer, the size a
// direct read with dd would use.
constexpr std::size_t kReadBlock = 4u << 20;
// Covers every logical block size, and the page size the buffer needs for direct reads.
constexpr std::size_t kAlignment = 4096;
// The surface is read in segments, visited so that whatever has been read when the bound comes
// is spread over the whole surface. A segment is long enough that the seek to it costs little
// beside reading it (a tenth of a second of a hard disk's rate), and there are enough of them to
// spread over.
constexpr std::uint64_t kMinSegment = 64 * kMegabyte;
constexpr std::uint64_t kMaxSegment = 256 * kMegabyte;
constexpr std::uint64_t kSegmentsWanted = 64;

// The tool may sit on a drive that spins up or sleeps: each call gets this much beyond the
// test's own bound before it is killed.
constexpr std::chrono::seconds kToolGrace{30};
// The self-test's wait: the drive's announced time with this margin, at most the limit.
constexpr std::chrono::minutes kSelfTestMargin{1};
constexpr std::chrono::minutes kSelfTestLimit{15};
// The first look comes soon, so a drive that answers at once is not kept waiting; the drive's
// status is asked less often after that.
constexpr std::chrono::seconds kFirstSelfTestPoll{1};
constexpr std::chrono::seconds kSelfTestPoll{2};
// Stop checks within a wait.
constexpr std::chrono::milliseconds kStopPoll{100};

std::uint64_t DeviceBytes(int fd, const struct stat& info) {
  if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  std::uint64_t bytes = 0;
  if (S_ISBLK(info.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
  return 0;
}

// Segment indices in bit-reversed order: 0, 1/2, 1/4, 3/4, 1/8 ... of the surface, so that any
// prefix of the order is spread evenly over it.
std::vector<std::uint64_t> SpreadOrder(std::uint64_t segments) {
  std::vector<std::uint64_t> order;
  order.reserve(segments);
  const int bits = segments <= 1 ? 0 : std::bit_width(segments - 1);
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << bits); ++i) {
    std::uint64_t reversed = 0;
    for (int b = 0; b < bits; ++b) reversed |= ((i >> b) & 1) << (bits - 1 - b);
    if (reversed < segments) order.push_back(reversed);
  }
  if (order.empty()) order.push_back(0);
  return order;
}

std::string Rate(std::uint64_t bytes, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(bytes) / 1e6 / seconds);
  return text;
}

// Waits `span` unless the stop check answers first; false when it did.
bool WaitUnlessStopped(const Timer& timer, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    if (timer.stopped()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, until - Clock::now()));
  }
  return !timer.stopped();
}

}  // namespace

std::vector<ScanSegment> SurfaceScanPlan(std::uint64_t deviceBytes) {
  if (deviceBytes == 0) return {{0, ~std::uint64_t{0}}};
  // A power of two of segments (less the few that rounding the length up leaves over), so the
  // bit-reversed order halves the surface evenly at every step.
  std::uint64_t count = kSegmentsWanted;
  while (deviceBytes / count > kMaxSegment) count *= 2;
  std::uint64_t segment = (deviceBytes / count + kReadBlock - 1) / kReadBlock * kReadBlock;
  segment = std::max(segment, kMinSegment);
  count = (deviceBytes + segment - 1) / segment;
  std::vector<ScanSegment> plan;
  plan.reserve(count);
  for (const std::uint64_t index : SpreadOrder(count)) {
    const std::uint64_t offset = index * segment;
    plan.push_back({offset, std::min(segment, deviceBytes - offset)});
  }
  return plan;
}

TestOutcome RunSurfaceScan(const std::string& devicePath, const TestContext& context) {
  const Timer timer(context);
  // Direct reads measure the medium, not the page cache; where the device or file system
  // refuses them the scan goes on through the cache.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  platform::UniqueFd fd(::open(devicePath.c_str(), flags | O_DIRECT));
  bool direct = fd.valid();
  if (!fd && errno == EINVAL) fd.reset(::open(devicePath.c_str(), flags));
  if (!fd) return Failed(ErrorId::diskAccess, devicePath + ": " + SystemErrorText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Failed(ErrorId::diskAccess, devicePath + ": " + SystemErrorText(errno));
  }
  if (S_ISDIR(info.st_mode)) return Failed(ErrorId::diskRead, devicePath + ": a directory");
  const std::uint64_t size = DeviceBytes(fd.get(), info);
  const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(kAlignment, kReadBlock)), &std::free);
  if (!buffer) return Failed(ErrorId::memoryAccess, "no buffer for the read");

  std::uint64_t done = 0;
  bool whole = true;
  for (const ScanSegment& segment : SurfaceScanPlan(size)) {
    const std::uint64_t end = segment.offset + segment.length;
    std::uint64_t offset = segment.offset;
    while (offset < end) {
      if (timer.stopped()) return Aborted();
      // At least one block, so even the shortest bound reads the medium.
      if (done > 0 && timer.expired()) {
        whole = false;
        break;
      }
      // Whole aligned blocks: the last one may pass the end, where the read comes back short.
      const std::uint64_t want =
          (std::min<std::uint64_t>(kReadBlock, end - offset) + kAlignment - 1) / kAlignment *
          kAlignment;
      const ssize_t got = ::pread(fd.get(), buffer.get(), static_cast<std::size_t>(want),
                                  static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EINVAL && direct) {
          // A driver without direct reads: on through the cache.
          fd.reset(::open(devicePath.c_str(), flags));
          direct = false;
          if (!fd) return Failed(ErrorId::diskAccess, devicePath + ": " + SystemErrorText(errno));
          continue;
        }
        return Failed(ErrorId::diskRead, devicePath + ": offset " + std::to_string(offset) + ": " +
                                             SystemErrorText(errno));
      }
      if (got == 0) break;  // the medium ends early
      offset += static_cast<std::uint64_t>(got);
      done += static_cast<std::uint64_t>(got);
      const std::uint64_t share = size == 0 ? 0 : std::min<std::uint64_t>(100, done * 100 / size);
      timer.report(std::max(static_cast<int>(share), timer.percent()));
    }
    if (!whole) break;
  }
  const std::string megabytes = std::to_string(done / kMegabyte);
  const std::string rate = Rate(done, timer.seconds());
  return Passed(FormatText(whole ? TextId::summaryReadWhole : TextId::summaryReadSample,
                           context.language, {megabytes, rate}));
}

TestOutcome RunDriveHealthCheck(const std::string& devicePath, const TestContext& context) {
  const std::string tool = FindSmartctl(context);
  if (tool.empty()) return Failed(ErrorId::diskSmartMissing, "smartctl not installed");
  const Timer timer(context);
  const auto stop = [&timer] { return timer.stopped(); };
  const auto call = [&](std::vector<std::string> arguments, Clock::time_point deadline) {
    arguments.push_back(devicePath);
    return RunTool(tool, arguments, deadline, stop);
  };
  // Stops the drive's self-test. It runs to its end even after an abort (that is when it is
  // needed most): only its own bound limits it. Its result is not reported either way.
  const auto stopSelfTest = [&] {
    (void)RunTool(tool, {"-X", devicePath}, Clock::now() + kToolGrace, nullptr);
  };
  const ToolRun report = call({"--json", "-a"}, timer.deadline + kToolGrace);
  switch (report.end) {
    case ToolRun::End::stopped:
      return Aborted();
    case ToolRun::End::timedOut:
      return Failed(ErrorId::diskSmartAccess, devicePath + ": smartctl did not answer in time");
    case ToolRun::End::notStarted:
      return Failed(ErrorId::diskSmartMissing, tool + " could not be run");
    case ToolRun::End::exited:
      break;
  }
  if (report.exitStatus == 127)
    return Failed(ErrorId::diskSmartMissing, tool + " could not be run");
  const std::optional<JsonValue> json = ParseJson(report.output);
  // The command line or the device open failed (bits 0 and 1), or a query failed and left no
  // report: nothing of it counts. A report with some query failed (bit 2) is still read.
  if (InterpretSmartctlStatus(report.exitStatus) == SmartVerdict::cannotAccess &&
      ((report.exitStatus & 0x03) || report.exitStatus < 0 || !json)) {
    return Failed(ErrorId::diskSmartAccess,
                  devicePath + ": smartctl status " + std::to_string(report.exitStatus));
  }
  timer.report(10);
  const SmartAssessment assessment =
      AssessSmartReport(json ? *json : JsonValue(), report.exitStatus);
  TestOutcome outcome;
  for (const SmartFinding& failure : assessment.failures) {
    outcome.failures.push_back({failure.id, devicePath + ": " + failure.detail});
  }
  outcome.warnings = assessment.warnings;
  const Language language = context.language;
  std::string summary(LookUpText(TextId::summaryHealthPassed, language));

  if (!outcome.failures.empty()) {
    // The drive has failed already; its self-test would only delay the report.
  } else if (!assessment.selfTestSupported) {
    summary += ", " + std::string(LookUpText(TextId::summarySelfTestNotSupported, language));
  } else {
    // The short self-test runs on the drive by itself; this side starts it, watches it within
    // its bound, and stops it when the run is aborted or the bound is reached.
    const ToolRun start = call({"--json", "-t", "short"}, Clock::now() + kToolGrace);
    if (start.end == ToolRun::End::stopped) {
      stopSelfTest();  // it may have started before the tool was stopped
      return Aborted();
    }
    // A drive that refused to start the test still reports its previous one: that result must
    // not pass for this test's.
    const bool started = start.end == ToolRun::End::exited && (start.exitStatus & 0x07) == 0;
    const auto bound = std::min<Clock::duration>(
        kSelfTestLimit, std::max<Clock::duration>(context.duration,
                                                  assessment.shortSelfTestTime + kSelfTestMargin));
    const auto until = Clock::now() + bound;
    std::optional<SelfTestStatus> finished;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstSelfTestPoll);
    while (started && !finished && Clock::now() < until) {
      if (!WaitUnlessStopped(timer, pause)) {
        stopSelfTest();
        return Aborted();
      }
      pause = kSelfTestPoll;
      const ToolRun poll = call({"--json", "-c", "-l", "selftest"}, Clock::now() + kToolGrace);
      if (poll.end == ToolRun::End::stopped) {
        stopSelfTest();
        return Aborted();
      }
      const std::optional<JsonValue> state = ParseJson(poll.output);
      if (!state) continue;
      const SelfTestStatus status = ReadSelfTestStatus(*state);
      if (status.state == SelfTestState::running) {
        timer.report(10 + (100 - status.remainingPercent) * 90 / 100);
      } else if (status.state != SelfTestState::idle) {
        finished = status;
      }
    }
    if (!started) {
      summary += ", " + std::string(LookUpText(TextId::summarySelfTestNotSupported, language));
    } else if (!finished) {
      stopSelfTest();  // the drive's test must not outlive ours
      summary += ", " + std::string(LookUpText(TextId::summarySelfTestStopped, language));
    } else if (finished->state == SelfTestState::failed) {
      outcome.failures.push_back(
          {ErrorId::diskSelfTestFailed, devicePath + ": " + finished->result});
    } else if (finished->state == SelfTestState::passed) {
      summary += ", " + std::string(LookUpText(TextId::summarySelfTestPassed, language));
    } else {
      summary += ", " + std::string(LookUpText(TextId::summarySelfTestStopped, language));
    }
  }
  timer.report(100);
  if (!outcome.failures.empty()) {
    outcome.result = TestResult::failed;
    return outcome;
  }
  outcome.summary = summary;
  return outcome;
}

}  // namespace diag::program
