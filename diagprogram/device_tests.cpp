// The tests this program offers per device: the catalog, the dispatch of a request, and the
// processor, hardware error and network tests.
#include "diagprogram/device_tests.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "diagprogram/kernels.h"
#include "diagprogram/outcome.h"
#include "diagprogram/sensors.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace diag::program {
namespace {

// Section names of the catalog; the part after the prefix names the device.
constexpr std::string_view kProcessorSection = "Processors";
constexpr std::string_view kMemorySection = "Memory";
// The section of a fixed drive is this prefix followed by the disk's name, for example Drive_sda.
// RunDeviceTest strips the prefix and looks the rest up in MachineInfo.disks.
constexpr std::string_view kDrivePrefix = "Drive_";
constexpr std::string_view kRemovablePrefix = "Removable_";
constexpr std::string_view kNetworkPrefix = "Network_";

// A test is identified by its section and its keyword together, and RunDeviceTest compares both
// exactly. kErrorLogKeyword appears under both Processors and Memory, so only the section tells
// the two hardware error checks apart.
constexpr std::string_view kArithmeticKeyword = "Arithmetic Test";
constexpr std::string_view kChecksumKeyword = "Checksum Test";
constexpr std::string_view kErrorLogKeyword = "Hardware Error Log Check";
constexpr std::string_view kPatternKeyword = "Pattern Test";
constexpr std::string_view kReadKeyword = "Read Test";
constexpr std::string_view kHealthKeyword = "ZDP Test";  // the agent marks drive self-tests
constexpr std::string_view kMediaKeyword = "Media Read Test";
constexpr std::string_view kLinkKeyword = "Link Test";
constexpr std::string_view kLoopbackKeyword = "Loopback Test";

// The agent's section list buffer, less its final zero and the one it keeps spare.
constexpr std::size_t kSectionListBytes = 510;

// The processor test looks at the sensors this often while the load runs: a critical mark
// passed half-way counts even when the end reading is below it again.
constexpr std::chrono::milliseconds kSensorInterval{1000};

// substr with position 0 never throws and clamps to the text's length, so a text shorter than the
// prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Returns the first disk with that name, as a pointer into machine.disks. It stays valid only
// while that vector is unchanged.
const DiskInfo* FindDisk(const MachineInfo& machine, std::string_view name) {
  for (const DiskInfo& disk : machine.disks) {
    if (disk.name == name) return &disk;
  }
  return nullptr;
}

const NetInfo* FindNetwork(const MachineInfo& machine, std::string_view name) {
  for (const NetInfo& net : machine.networks) {
    if (net.name == name) return &net;
  }
  return nullptr;
}

// Rounds to a whole number with no decimals, for example 71.6 gives "72".
std::string Whole(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// The sensors' part of the processor test's summary: the hottest temperature and the fastest
// fan before the load and at its end. Empty on a machine without monitors.
std::string SensorSummary(const std::vector<SensorReading>& before,
                          const std::vector<SensorReading>& after, Language language) {
  // A kind is reported only when both the before and the after readings have a value for it. Each
  // part starts with "; " because it is appended to the passes summary.
  std::string text;
  const auto hotBefore = Highest(before, SensorKind::temperature);
  const auto hotAfter = Highest(after, SensorKind::temperature);
  if (hotBefore && hotAfter) {
    text += "; " + FormatText(TextId::summaryTemperatures, language,
                              {Whole(*hotBefore), Whole(*hotAfter)});
  }
  const auto fanBefore = Highest(before, SensorKind::fan);
  const auto fanAfter = Highest(after, SensorKind::fan);
  if (fanBefore && fanAfter) {
    text += "; " + FormatText(TextId::summaryFans, language, {Whole(*fanBefore), Whole(*fanAfter)});
  }
  return text;
}

}  // namespace

// sysRoot is prepended without a separator, and the candidates begin with "/": a root of "/mnt/r"
// tries "/mnt/r/usr/sbin/smartctl" first. The first executable in list order wins, and an empty
// result means none was found.
std::string FindSmartctl(const TestContext& context) {
  for (const std::string& candidate : context.smartctlCandidates) {
    const std::string path = context.sysRoot + candidate;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::vector<CatalogDeviceEntry> BuildCatalog(const MachineInfo& machine,
                                             const CatalogOptions& options) {
  const Language language = options.language;
  const auto text = [language](TextId id) { return std::string(LookUpText(id, language)); };
  std::vector<CatalogDeviceEntry> devices;
  // Clamped to at least 1 so the description never reads "0 x".
  const int processors = std::max(1, machine.logicalProcessors);
  devices.push_back(
      {std::string(kProcessorSection),
       text(TextId::titleProcessors),
       std::to_string(processors) + " x " +
           (machine.cpuModel.empty() ? text(TextId::processorFallback) : machine.cpuModel),
       {{std::string(kArithmeticKeyword), text(TextId::testArithmetic), 0},
        {std::string(kChecksumKeyword), text(TextId::testChecksum), 0},
        {std::string(kErrorLogKeyword), text(TextId::testHardwareErrorLog), 0}}});
  // Kilobytes become megabytes by truncating division, for example 16383999 KB shows as 15999.
  devices.push_back({std::string(kMemorySection),
                     text(TextId::titleMemory),
                     FormatText(TextId::memoryInstalled, language,
                                {std::to_string(machine.memoryTotalKb / 1024)}),
                     {{std::string(kPatternKeyword), text(TextId::testMemoryPatterns), 0},
                      {std::string(kErrorLogKeyword), text(TextId::testHardwareErrorLog), 0}}});
  // Removable disks offer only the media read, with its third field set to 1 (needing a medium).
  // Fixed disks offer the surface read, plus the health check when the tool is installed and the
  // disk has a health interface.
  for (const DiskInfo& disk : machine.disks) {
    const std::string what = disk.model.empty() ? text(TextId::driveFallback) : disk.model;
    // A disk of unknown size (0) gets no size text at all, not ", 0 bytes".
    const std::string size = disk.sizeBytes ? ", " + SizeText(disk.sizeBytes) : std::string();
    const std::string path = "/dev/" + disk.name;
    if (disk.removable) {
      devices.push_back(
          {std::string(kRemovablePrefix) + disk.name,
           FormatText(disk.optical ? TextId::titleOpticalDrive : TextId::titleRemovableDrive,
                      language, {path}),
           what + size,
           {{std::string(kMediaKeyword), text(TextId::testMediaRead), 1}}});
      continue;
    }
    CatalogDeviceEntry entry{
        std::string(kDrivePrefix) + disk.name,
        FormatText(disk.rotational ? TextId::titleHardDrive : TextId::titleSolidStateDrive,
                   language, {path}),
        what + size,
        {{std::string(kReadKeyword), text(TextId::testSurfaceRead), 0}}};
    if (options.healthToolInstalled && disk.healthInterface) {
      entry.tests.push_back({std::string(kHealthKeyword), text(TextId::testDriveHealth), 0});
    }
    devices.push_back(std::move(entry));
  }
  // Physical interfaces when there are any; otherwise the virtual ones (a virtual machine or
  // container has only those).
  const bool anyPhysical = std::any_of(machine.networks.begin(), machine.networks.end(),
                                       [](const NetInfo& net) { return net.physical; });
  // Counts only the interfaces that pass the physical filter, so virtual ones skipped beside
  // physical ones use none of the eight places.
  int networks = 0;
  for (const NetInfo& net : machine.networks) {
    if (anyPhysical && !net.physical) continue;
    // The counter is incremented before the test, so the ninth qualifying interface ends the loop
    // and at most eight are listed.
    if (++networks > 8) break;  // the catalog's section list is read into 512 bytes
    std::string description = !net.hardwareName.empty() ? net.hardwareName
                              : !net.driver.empty()     ? net.driver
                                                        : text(TextId::networkVirtual);
    if (!net.mac.empty()) description += ", MAC " + net.mac;
    devices.push_back({std::string(kNetworkPrefix) + net.name,
                       FormatText(TextId::titleNetwork, language, {net.name}),
                       description,
                       {{std::string(kLinkKeyword), text(TextId::testLink), 0},
                        {std::string(kLoopbackKeyword), text(TextId::testLoopback), 0}}});
  }
  // The agent reads the section names into 512 bytes and sees none beyond: devices whose names
  // would not fit are left out rather than listed where nobody can find them.
  std::size_t listBytes = std::string_view("Diagnostics").size() + 1;
  // The trimming keeps a prefix of the list: the first device that does not fit ends it, even if a
  // later, shorter name would fit. Processors and memory come first and always fit, and devices
  // are pushed in the order processors, memory, disks, networks, so networks are cut first.
  // Example: "Diagnostics" uses 12 bytes, "Processors" brings it to 23 and "Memory" to 30.
  std::size_t kept = 0;
  while (kept < devices.size() &&
         listBytes + devices[kept].section.size() + 1 <= kSectionListBytes) {
    listBytes += devices[kept].section.size() + 1;
    ++kept;
  }
  // Drops every device from the first one that did not fit.
  devices.resize(kept);
  return devices;
}

// Processors and Memory are matched exactly, while drives, removable drives and networks are
// matched by prefix. A known section with an unknown keyword falls through to the unknownTest
// failure at the end.
TestOutcome RunDeviceTest(const MachineInfo& machine, const RequestedTest& test,
                          const TestContext& context) {
  const std::string_view section = test.section;
  const std::string_view keyword = test.keyword;
  if (section == kProcessorSection) {
    if (keyword == kArithmeticKeyword)
      return RunProcessorTest(ProcessorKernel::arithmetic, context);
    if (keyword == kChecksumKeyword) return RunProcessorTest(ProcessorKernel::checksum, context);
    if (keyword == kErrorLogKeyword) return RunHardwareErrorCheck(ErrorScope::processor, context);
  } else if (section == kMemorySection) {
    if (keyword == kPatternKeyword) return RunMemoryTest(context);
    if (keyword == kErrorLogKeyword) return RunHardwareErrorCheck(ErrorScope::memory, context);
  } else if (StartsWith(section, kDrivePrefix)) {
    // With the default deviceDirectory "/dev/", Drive_sda gives the path "/dev/sda".
    const std::string name(section.substr(kDrivePrefix.size()));
    const std::string path = context.deviceDirectory + name;
    // The device's presence is checked before the keyword, so a vanished disk reports "not
    // present" even for an unknown keyword.
    if (FindDisk(machine, name) == nullptr) {
      return Failed(ErrorId::diskAccess,
                    FormatText(TextId::detailNotPresent, context.language, {path}));
    }
    if (keyword == kReadKeyword) return RunSurfaceScan(path, context);
    if (keyword == kHealthKeyword) return RunDriveHealthCheck(path, context);
  } else if (StartsWith(section, kRemovablePrefix)) {
    // Offered as needing a medium, so the agent never asks; a local request reads the medium.
    const std::string name(section.substr(kRemovablePrefix.size()));
    const std::string path = context.deviceDirectory + name;
    if (FindDisk(machine, name) == nullptr) {
      return Failed(ErrorId::diskAccess,
                    FormatText(TextId::detailNotPresent, context.language, {path}));
    }
    if (keyword == kMediaKeyword) return RunSurfaceScan(path, context);
  } else if (StartsWith(section, kNetworkPrefix)) {
    const std::string name(section.substr(kNetworkPrefix.size()));
    // Network failures name the interface rather than a device path, since no path is built for
    // them.
    if (FindNetwork(machine, name) == nullptr) {
      return Failed(ErrorId::netAccess,
                    FormatText(TextId::detailNotPresent, context.language, {name}));
    }
    if (keyword == kLinkKeyword) return RunLinkTest(name, context);
    if (keyword == kLoopbackKeyword) return RunLoopbackTest(name, context);
  }
  // The detail is the request itself, for example "Drive_sdz, Read Test".
  return Failed(ErrorId::unknownTest, test.section + ", " + test.keyword);
}

// A control loop on this thread polls every 20 ms while one worker per usable processor runs the
// kernel until quit is set. The end sensor reading is taken before the workers are joined.
TestOutcome RunProcessorTest(ProcessorKernel kernel, const TestContext& context) {
  const Timer timer(context);
  const bool checksum = kernel == ProcessorKernel::checksum;
  const std::vector<SensorReading> before = ReadSensors(context.sysRoot);
  // A sensor already critical before the load also fails the test, unless a computation failure or
  // an abort comes first.
  std::optional<std::string> overheated = CriticalSensor(before);
  // One worker per processor this process may use (a container or a pinned service has fewer
  // than the machine).
  std::vector<int> processors;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Pid 0 asks for the calling thread's affinity mask, which covers a restriction set by a
  // container or by pinning.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
  }
  // Used only when the affinity query fails or yields nothing. hardware_concurrency may return 0,
  // hence the max with 1.
  if (processors.empty()) {
    for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu) {
      processors.push_back(static_cast<int>(cpu));
    }
  }
  const unsigned cores = static_cast<unsigned>(processors.size());
  std::atomic<bool> quit{false};
  std::atomic<std::uint64_t> passes{0};
  std::mutex failureLock;
  std::optional<std::string> failure;
  // Captures locals by reference, so every worker must be joined before they go out of scope,
  // which the join before any return ensures.
  auto work = [&](int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    // Best effort: without the pin the work still runs, only its placement is the scheduler's.
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    // Only the checksum kernel uses a buffer (64 KiB per worker); the arithmetic kernel gets an
    // empty one.
    std::vector<std::uint8_t> buffer(checksum ? 64 * 1024 : 0);
    volatile std::uint64_t zero = 0;
    for (std::uint64_t pass = 0; !quit.load(); ++pass) {
      std::optional<std::string> wrong =
          checksum ? ChecksumPass(buffer, pass + core, nullptr) : ArithmeticPass(zero, nullptr);
      ++passes;
      if (wrong) {
        std::lock_guard<std::mutex> hold(failureLock);
        // Only the first wrong result is kept, and the others are ignored. Setting quit ends every
        // worker and the control loop.
        if (!failure) failure = "core " + std::to_string(core) + ": " + *wrong;
        quit = true;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int core : processors) workers.emplace_back(work, core);
  bool aborted = false;
  Clock::time_point nextSensorRead = Clock::now() + kSensorInterval;
  // Every core runs at least one pass, then until the time is up.
  while (!quit.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stop check comes first, so an abort wins even when the time has also expired.
    if (timer.stopped()) {
      aborted = true;
      quit = true;
    } else if (timer.expired() && passes.load() >= cores) {
      quit = true;
    }
    // Sensors are read once per interval, and only until the first critical reading is found,
    // which then stays.
    if (!overheated && Clock::now() >= nextSensorRead) {
      overheated = CriticalSensor(ReadSensors(context.sysRoot));
      nextSensorRead = Clock::now() + kSensorInterval;
    }
    timer.report(timer.percent());
  }
  // The end reading is taken while the cores are still warm from the load.
  const std::vector<SensorReading> after = ReadSensors(context.sysRoot);
  for (std::thread& worker : workers) worker.join();
  // Verdicts are chosen in order: a wrong computation beats an abort, and an abort beats
  // overheating. For example, a checksum failure during an aborted run still reports cpuChecksum.
  if (failure) return Failed(checksum ? ErrorId::cpuChecksum : ErrorId::cpuArithmetic, *failure);
  if (aborted) return Aborted();
  // The end reading is consulted only when neither the start nor any interval reading was
  // critical.
  if (!overheated) overheated = CriticalSensor(after);
  if (overheated) return Failed(ErrorId::cpuTemperature, *overheated);
  return Passed(FormatText(TextId::summaryProcessorPasses, context.language,
                           {std::to_string(passes.load()), std::to_string(cores)}) +
                SensorSummary(before, after, context.language));
}

TestOutcome RunHardwareErrorCheck(ErrorScope scope, const TestContext& context) {
  const Timer timer(context);
  // Current counts are always read. The baseline is used only when a record path is given and the
  // file can be read, so an unreadable record behaves like no record.
  const HardwareErrors now = ReadHardwareErrors(context.sysRoot);
  std::optional<std::map<std::string, ErrorCounts>> baseline;
  if (!context.baselineRecord.empty()) {
    if (const auto record = platform::ReadWholeFile(context.baselineRecord)) {
      baseline = BaselineErrorCounts(*record);
    }
  }
  // Progress jumps straight to 100 because the reads above are the whole of the work; the stop
  // check follows, so an abort still wins.
  timer.report(100);
  if (timer.stopped()) return Aborted();
  const ErrorCheck check = CheckHardwareErrors(now, baseline, scope, context.language);
  if (!check.failures.empty()) {
    std::string detail;
    for (const std::string& failure : check.failures) {
      // Joins every failure with "; " and no leading separator.
      detail += (detail.empty() ? "" : "; ") + failure;
    }
    return Failed(
        scope == ErrorScope::memory ? ErrorId::memoryHardwareErrors : ErrorId::cpuHardwareErrors,
        detail);
  }
  const Language language = context.language;
  // A pass is worded in one of three ways: nothing reported by the machine, none corrected, or the
  // corrected count, qualified by whether a baseline was available.
  if (!check.anyReported)
    return Passed(std::string(LookUpText(TextId::summaryNotReported, language)));
  if (check.corrected == 0)
    return Passed(std::string(LookUpText(TextId::summaryNoHardwareErrors, language)));
  return Passed(
      FormatText(baseline ? TextId::summaryCorrectedSinceBaseline : TextId::summaryNoBaseline,
                 language, {std::to_string(check.corrected)}));
}

// Reads operstate and carrier below sysRoot. An empty operstate is taken to mean the interface is
// absent or unreadable.
TestOutcome RunLinkTest(const std::string& interface, const TestContext& context) {
  const std::string dir = "/sys/class/net/" + interface;
  const std::string operstate = ReadSmallFile(context.sysRoot, dir + "/operstate");
  if (operstate.empty())
    return Failed(ErrorId::netAccess,
                  FormatText(TextId::detailNotPresent, context.language, {interface}));
  const std::string carrier = ReadSmallFile(context.sysRoot, dir + "/carrier");
  const Timer timer(context);
  timer.report(100);
  if (timer.stopped()) return Aborted();
  // Only a down verdict fails. Unknown passes just like up, with the raw operstate in the summary.
  switch (EvaluateLink(operstate, carrier)) {
    case LinkVerdict::down:
      return Failed(ErrorId::netNoLink, interface + ": state " + operstate + ", carrier " +
                                            (carrier.empty() ? std::string("unknown") : carrier));
    case LinkVerdict::up:
      break;
    case LinkVerdict::unknown:
      break;
  }
  return Passed(FormatText(TextId::summaryLink, context.language, {operstate}));
}

TestOutcome RunLoopbackTest(const std::string& interface, const TestContext& context) {
  const std::string dir = "/sys/class/net/" + interface;
  if (ReadSmallFile(context.sysRoot, dir + "/operstate").empty()) {
    return Failed(ErrorId::netAccess,
                  FormatText(TextId::detailNotPresent, context.language, {interface}));
  }
  const Timer timer(context);
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return Failed(ErrorId::netAccess, "socket: " + SystemErrorText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zero-initialised address, so bind picks a free port. getsockname
  // then writes that port back, so sendto reaches this same socket.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Failed(ErrorId::netAccess, "bind: " + SystemErrorText(errno));
  }
  constexpr std::uint32_t kDatagrams = 64;
  constexpr std::size_t kSize = 1024;
  std::optional<TestOutcome> result;
  // One byte larger than the payload, so a datagram that came back longer shows a length of 1025
  // and fails verification instead of being cut to 1024.
  std::string received(kSize + 1, '\0');
  // Each datagram is sent and received before the next, so only one is in flight. The loop ends at
  // the first result.
  for (std::uint32_t sequence = 0; sequence < kDatagrams && !result; ++sequence) {
    if (timer.stopped()) {
      result = Aborted();
      break;
    }
    const std::string payload = LoopbackPayload(sequence, kSize);
    if (::sendto(socket.get(), payload.data(), payload.size(), 0,
                 reinterpret_cast<sockaddr*>(&address),
                 sizeof address) != static_cast<ssize_t>(payload.size())) {
      result = Failed(ErrorId::netLoopback, "send failed: " + SystemErrorText(errno));
      break;
    }
    pollfd wait{socket.get(), POLLIN, 0};
    // Waits up to 200 ms. An interrupted wait is retried unless the run was stopped, and a timeout
    // counts as a lost datagram unless the run was stopped meanwhile.
    int ready = ::poll(&wait, 1, 200);
    while (ready < 0 && errno == EINTR && !timer.stopped()) ready = ::poll(&wait, 1, 200);
    if (ready != 1) {
      result = timer.stopped()
                   ? Aborted()
                   : Failed(ErrorId::netLoopback, "datagram " + std::to_string(sequence) + " lost");
      break;
    }
    // A receive error is reported as a damaged datagram, the same as a payload that fails
    // verification.
    const ssize_t got = ::recv(socket.get(), received.data(), received.size(), 0);
    if (got < 0 ||
        !VerifyLoopbackPayload(sequence, kSize,
                               std::string_view(received.data(), static_cast<std::size_t>(got)))) {
      result = Failed(ErrorId::netLoopback, "datagram " + std::to_string(sequence) + " damaged");
      break;
    }
    // Progress follows the datagrams, for example 32 of 64 received reports 50.
    timer.report(static_cast<int>((sequence + 1) * 100 / kDatagrams));
  }
  // Any failure or abort set in the loop is returned as it is. Only a run through all 64 datagrams
  // passes.
  if (result) return *result;
  return Passed(
      FormatText(TextId::summaryLoopback, context.language, {std::to_string(kDatagrams)}));
}

}  // namespace diag::program
