// The tests this program offers per device, run on the real devices within a time bound.
#include "diagprogram/device_tests.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "diagprogram/kernels.h"
#include "platform/unique_fd.h"

namespace diag::program {
namespace {

using Clock = std::chrono::steady_clock;

// Section names of the catalog; the part after the prefix names the device.
constexpr std::string_view kProcessorSection = "Processors";
constexpr std::string_view kMemorySection = "Memory";
constexpr std::string_view kDrivePrefix = "Drive_";
constexpr std::string_view kRemovablePrefix = "Removable_";
constexpr std::string_view kNetworkPrefix = "Network_";

constexpr std::string_view kArithmeticKeyword = "Arithmetic Test";
constexpr std::string_view kChecksumKeyword = "Checksum Test";
constexpr std::string_view kPatternKeyword = "Pattern Test";
constexpr std::string_view kReadKeyword = "Read Test";
constexpr std::string_view kSelfTestKeyword = "ZDP Test";  // the agent marks drive self-tests
constexpr std::string_view kMediaKeyword = "Media Read Test";
constexpr std::string_view kLinkKeyword = "Link Test";
constexpr std::string_view kLoopbackKeyword = "Loopback Test";

// The agent's section list buffer, less its final zero and the one it keeps spare.
constexpr std::size_t kSectionListBytes = 510;

// Bounds that hold whatever the duration: the read range and the memory share.
constexpr std::uint64_t kMaxReadBytes = 1ull << 30;
constexpr std::uint64_t kMaxMemoryBytes = 256ull << 20;
constexpr std::uint64_t kMinMemoryBytes = 4ull << 20;

struct Timer {
  explicit Timer(const TestContext& context)
      : context(context), start(Clock::now()), deadline(start + context.duration) {}
  bool expired() const { return Clock::now() >= deadline; }
  bool stopped() const { return context.shouldStop && context.shouldStop(); }
  int percent() const {
    const auto total = std::max<std::int64_t>(1, context.duration.count());
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<int>(std::clamp<std::int64_t>(spent * 100 / total, 0, 100));
  }
  void report(int value) const {
    if (context.progress) context.progress(value);
  }
  const TestContext& context;
  Clock::time_point start;
  Clock::time_point deadline;
};

TestOutcome Failed(ErrorId id, std::string detail) {
  TestOutcome outcome;
  outcome.result = TestResult::failed;
  outcome.failures.push_back({id, std::move(detail)});
  return outcome;
}

TestOutcome Aborted() {
  TestOutcome outcome;
  outcome.result = TestResult::aborted;
  return outcome;
}

std::string SystemErrorText(int error) {
  return std::strerror(error);
}

std::string SizeMb(std::uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MB";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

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

std::uint64_t AvailableMemoryBytes(const std::string& root) {
  FILE* file = std::fopen((root + "/proc/meminfo").c_str(), "r");
  if (file == nullptr) return 0;
  char line[256];
  std::uint64_t kb = 0;
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "MemAvailable:", 13) == 0) kb = std::strtoull(line + 13, nullptr, 10);
  }
  std::fclose(file);
  return kb * 1024;
}

}  // namespace

std::string FindSmartctl(const TestContext& context) {
  for (const std::string& candidate : context.smartctlCandidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<CatalogDeviceEntry> BuildCatalog(const MachineInfo& machine, bool smartctlInstalled) {
  std::vector<CatalogDeviceEntry> devices;
  const int processors = std::max(1, machine.logicalProcessors);
  devices.push_back({std::string(kProcessorSection),
                     "Processors",
                     std::to_string(processors) + " x " +
                         (machine.cpuModel.empty() ? std::string("Processor") : machine.cpuModel),
                     {{std::string(kArithmeticKeyword), "Arithmetic Test on every core", 0},
                      {std::string(kChecksumKeyword), "Checksum Test on every core", 0}}});
  devices.push_back(
      {std::string(kMemorySection),
       "System Memory",
       std::to_string(machine.memoryTotalKb / 1024) + " MB installed",
       {{std::string(kPatternKeyword), "Walking Bit, Own Address and Random Pattern Test", 0}}});
  for (const DiskInfo& disk : machine.disks) {
    const std::string what = disk.model.empty() ? std::string("Drive") : disk.model;
    const std::string size = disk.sizeBytes ? ", " + SizeText(disk.sizeBytes) : std::string();
    if (disk.removable) {
      devices.push_back(
          {std::string(kRemovablePrefix) + disk.name,
           (disk.optical ? "CD/DVD Drive /dev/" : "Removable Drive /dev/") + disk.name,
           what + size,
           {{std::string(kMediaKeyword), "Media Read Test", 1}}});
      continue;
    }
    CatalogDeviceEntry entry{
        std::string(kDrivePrefix) + disk.name,
        (disk.rotational ? "Hard Drive /dev/" : "Solid State Drive /dev/") + disk.name,
        what + size,
        {{std::string(kReadKeyword), "Sequential Read Test", 0}}};
    if (smartctlInstalled) {
      entry.tests.push_back({std::string(kSelfTestKeyword), "Drive Self-Test Log and Health", 0});
    }
    devices.push_back(std::move(entry));
  }
  // Physical interfaces when there are any; otherwise the virtual ones (a virtual machine or
  // container has only those).
  const bool anyPhysical = std::any_of(machine.networks.begin(), machine.networks.end(),
                                       [](const NetInfo& net) { return net.physical; });
  int networks = 0;
  for (const NetInfo& net : machine.networks) {
    if (anyPhysical && !net.physical) continue;
    if (++networks > 8) break;  // the catalog's section list is read into 512 bytes
    std::string description = net.driver.empty() ? std::string("virtual") : net.driver;
    if (!net.mac.empty()) description += ", MAC " + net.mac;
    devices.push_back({std::string(kNetworkPrefix) + net.name,
                       "Network Interface " + net.name,
                       description,
                       {{std::string(kLinkKeyword), "Link and Carrier Test", 0},
                        {std::string(kLoopbackKeyword), "Loopback Send and Receive Test", 0}}});
  }
  // The agent reads the section names into 512 bytes and sees none beyond: devices whose names
  // would not fit are left out rather than listed where nobody can find them.
  std::size_t listBytes = std::string_view("Diagnostics").size() + 1;
  std::size_t kept = 0;
  while (kept < devices.size() &&
         listBytes + devices[kept].section.size() + 1 <= kSectionListBytes) {
    listBytes += devices[kept].section.size() + 1;
    ++kept;
  }
  devices.resize(kept);
  return devices;
}

TestOutcome RunDeviceTest(const MachineInfo& machine, const RequestedTest& test,
                          const TestContext& context) {
  const std::string_view section = test.section;
  const std::string_view keyword = test.keyword;
  if (section == kProcessorSection) {
    if (keyword == kArithmeticKeyword) return RunProcessorTest(false, context);
    if (keyword == kChecksumKeyword) return RunProcessorTest(true, context);
  } else if (section == kMemorySection) {
    if (keyword == kPatternKeyword) return RunMemoryTest(context);
  } else if (StartsWith(section, kDrivePrefix)) {
    const std::string name(section.substr(kDrivePrefix.size()));
    const std::string path = context.deviceDirectory + name;
    const DiskInfo* disk = FindDisk(machine, name);
    if (disk == nullptr) return Failed(ErrorId::diskAccess, path + ": not present");
    if (keyword == kReadKeyword) {
      return RunSequentialRead(path, std::min(disk->sizeBytes, kMaxReadBytes), context);
    }
    if (keyword == kSelfTestKeyword) return RunSmartCheck(path, context);
  } else if (StartsWith(section, kRemovablePrefix)) {
    // Offered as needing a medium, so the agent never asks; a local request reads the medium.
    const std::string name(section.substr(kRemovablePrefix.size()));
    const std::string path = context.deviceDirectory + name;
    const DiskInfo* disk = FindDisk(machine, name);
    if (disk == nullptr) return Failed(ErrorId::diskAccess, path + ": not present");
    if (keyword == kMediaKeyword) {
      return RunSequentialRead(path, std::min(disk->sizeBytes, kMaxReadBytes), context);
    }
  } else if (StartsWith(section, kNetworkPrefix)) {
    const std::string name(section.substr(kNetworkPrefix.size()));
    if (FindNetwork(machine, name) == nullptr)
      return Failed(ErrorId::netAccess, name + ": not present");
    if (keyword == kLinkKeyword) return RunLinkTest(name, context);
    if (keyword == kLoopbackKeyword) return RunLoopbackTest(name, context);
  }
  return Failed(ErrorId::unknownTest, test.section + ", " + test.keyword);
}

TestOutcome RunProcessorTest(bool checksum, const TestContext& context) {
  const Timer timer(context);
  // One worker per processor this process may use (a container or a pinned service has fewer
  // than the machine).
  std::vector<int> processors;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
  }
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
  auto work = [&](int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    // Best effort: without the pin the work still runs, only its placement is the scheduler's.
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    std::vector<std::uint8_t> buffer(checksum ? 64 * 1024 : 0);
    volatile std::uint64_t zero = 0;
    for (std::uint64_t pass = 0; !quit.load(); ++pass) {
      std::optional<std::string> wrong =
          checksum ? ChecksumPass(buffer, pass + core, nullptr) : ArithmeticPass(zero, nullptr);
      ++passes;
      if (wrong) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (!failure) failure = "core " + std::to_string(core) + ": " + *wrong;
        quit = true;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int core : processors) workers.emplace_back(work, core);
  bool aborted = false;
  // Every core runs at least one pass, then until the time is up.
  while (!quit.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (timer.stopped()) {
      aborted = true;
      quit = true;
    } else if (timer.expired() && passes.load() >= cores) {
      quit = true;
    }
    timer.report(timer.percent());
  }
  for (std::thread& worker : workers) worker.join();
  if (failure) return Failed(checksum ? ErrorId::cpuChecksum : ErrorId::cpuArithmetic, *failure);
  if (aborted) return Aborted();
  TestOutcome outcome;
  outcome.summary =
      std::to_string(passes.load()) + " passes on " + std::to_string(cores) + " cores";
  return outcome;
}

TestOutcome RunMemoryTest(const TestContext& context) {
  const Timer timer(context);
  // A bounded share of the free memory, smaller still for short tests.
  const std::uint64_t byDuration = std::max<std::uint64_t>(
      kMinMemoryBytes, static_cast<std::uint64_t>(context.duration.count()) << 17);
  std::uint64_t bytes =
      std::min({AvailableMemoryBytes(context.sysRoot) / 8, kMaxMemoryBytes, byDuration});
  if (bytes < (1u << 20)) {
    return Failed(ErrorId::memoryAccess, "too little free memory for the test");
  }
  const std::size_t words = static_cast<std::size_t>(bytes / sizeof(std::uint64_t));
  std::unique_ptr<std::uint64_t[]> buffer(new (std::nothrow) std::uint64_t[words]);
  if (!buffer) return Failed(ErrorId::memoryAccess, "could not reserve " + SizeMb(bytes));
  const std::span<std::uint64_t> span(buffer.get(), words);
  const StopCheck stop = [&timer] { return timer.stopped(); };
  constexpr int kMinimumSteps = 3;  // one pass of each pattern
  int step = 0;
  for (; step < kMinimumSteps || !timer.expired(); ++step) {
    if (timer.stopped()) return Aborted();
    std::optional<MemoryFault> fault;
    ErrorId id = ErrorId::memoryWalkingBits;
    switch (step % 3) {
      case 0:
        fault = WalkingBitsPass(span, static_cast<unsigned>((step / 3) % 64), nullptr, stop);
        break;
      case 1:
        id = ErrorId::memoryOwnAddress;
        fault = OwnAddressPass(span,
                               0x5555555555555555ull * static_cast<std::uint64_t>(step & 1) ^
                                   static_cast<std::uint64_t>(step),
                               nullptr, stop);
        break;
      default:
        id = ErrorId::memoryRandomPattern;
        fault = RandomPatternPass(span, static_cast<std::uint64_t>(step) * 0x2545F4914F6CDD1Dull,
                                  nullptr, stop);
        break;
    }
    if (fault) {
      char detail[128];
      std::snprintf(detail, sizeof detail, "offset %zu expected %016llx found %016llx",
                    fault->index * sizeof(std::uint64_t),
                    static_cast<unsigned long long>(fault->expected),
                    static_cast<unsigned long long>(fault->found));
      return Failed(id, detail);
    }
    timer.report(timer.expired() ? 100 : timer.percent());
  }
  if (timer.stopped()) return Aborted();
  TestOutcome outcome;
  outcome.summary = std::to_string(step) + " patterns over " + SizeMb(bytes);
  return outcome;
}

TestOutcome RunSequentialRead(const std::string& devicePath, std::uint64_t limitBytes,
                              const TestContext& context) {
  const Timer timer(context);
  // Direct reads measure the medium, not the page cache; where the device or file system
  // refuses them the read falls back to the cache path.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  platform::UniqueFd fd(::open(devicePath.c_str(), flags | O_DIRECT));
  bool direct = fd.valid();
  if (!fd && errno == EINVAL) fd.reset(::open(devicePath.c_str(), flags));
  if (!fd) return Failed(ErrorId::diskAccess, devicePath + ": " + SystemErrorText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    limitBytes = std::min<std::uint64_t>(limitBytes, static_cast<std::uint64_t>(info.st_size));
  }
  // A sequential read touches the medium only when the page cache does not hold the range.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr std::size_t kChunk = 1u << 20;
  constexpr std::size_t kAlignment = 4096;  // covers every logical block size
  const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(kAlignment, kChunk)), &std::free);
  if (!buffer) return Failed(ErrorId::memoryAccess, "no buffer for the read");
  std::uint64_t done = 0;
  std::optional<TestOutcome> result;
  // At least one chunk, so even the shortest bound reads the medium.
  while (done < limitBytes && (done == 0 || !timer.expired())) {
    if (timer.stopped()) {
      result = Aborted();
      break;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limitBytes - done));
    const ssize_t got = ::pread(fd.get(), buffer.get(), want, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EINVAL && direct) {
        // An unaligned tail or a driver without direct reads: continue through the cache.
        fd.reset(::open(devicePath.c_str(), flags));
        direct = false;
        if (!fd) return Failed(ErrorId::diskAccess, devicePath + ": " + SystemErrorText(errno));
        continue;
      }
      result = Failed(ErrorId::diskRead, devicePath + ": offset " + std::to_string(done) + ": " +
                                             SystemErrorText(errno));
      break;
    }
    if (got == 0) break;  // the medium ends early
    done += static_cast<std::uint64_t>(got);
    timer.report(static_cast<int>(
        std::max<std::uint64_t>(done * 100 / std::max<std::uint64_t>(limitBytes, 1),
                                static_cast<std::uint64_t>(timer.percent()))));
  }
  if (result) return *result;
  const double seconds =
      std::max(1e-3, std::chrono::duration<double>(Clock::now() - timer.start).count());
  TestOutcome outcome;
  char summary[96];
  std::snprintf(summary, sizeof summary, "%llu MB read at %.0f MB/s",
                static_cast<unsigned long long>(done >> 20),
                static_cast<double>(done) / 1e6 / seconds);
  outcome.summary = summary;
  return outcome;
}

TestOutcome RunSmartCheck(const std::string& devicePath, const TestContext& context) {
  const std::string tool = FindSmartctl(context);
  if (tool.empty()) return Failed(ErrorId::diskSmartMissing, "smartctl not installed");
  const Timer timer(context);
  const pid_t child = ::fork();
  if (child < 0)
    return Failed(ErrorId::diskSmartAccess, "cannot start smartctl: " + SystemErrorText(errno));
  if (child == 0) {
    // Its own process group, so a kill reaches whatever the tool has started.
    (void)::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const char* argv[] = {tool.c_str(), "-H", "-l", "selftest", devicePath.c_str(), nullptr};
    const char* envp[] = {nullptr};
    ::execve(tool.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  (void)::setpgid(child, child);  // also here, so the group exists before any kill
  // The tool may sit on a sleeping drive: it gets the test's time plus a grace period, then it
  // is killed and reaped, so no process outlives the test.
  const auto limit = timer.deadline + std::chrono::seconds(10);
  int status = 0;
  bool aborted = false;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (timer.stopped() || Clock::now() >= limit) {
      aborted = timer.stopped();
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (aborted) return Aborted();
      return Failed(ErrorId::diskSmartAccess, devicePath + ": smartctl did not answer in time");
    }
    timer.report(timer.percent());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int exitStatus = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  if (exitStatus == 127) return Failed(ErrorId::diskSmartMissing, tool + " could not be run");
  switch (InterpretSmartctlStatus(exitStatus)) {
    case SmartVerdict::healthy: {
      TestOutcome outcome;
      outcome.summary = "health passed, self-test log clean";
      return outcome;
    }
    case SmartVerdict::cannotAccess:
      return Failed(ErrorId::diskSmartAccess,
                    devicePath + ": smartctl status " + std::to_string(exitStatus));
    case SmartVerdict::failing:
      return Failed(ErrorId::diskSmartHealth, devicePath);
    case SmartVerdict::selfTestErrors:
      return Failed(ErrorId::diskSmartSelfTestLog, devicePath);
  }
  return Failed(ErrorId::diskSmartAccess, devicePath);
}

TestOutcome RunLinkTest(const std::string& interface, const TestContext& context) {
  const std::string dir = "/sys/class/net/" + interface;
  const std::string operstate = ReadSmallFile(context.sysRoot, dir + "/operstate");
  if (operstate.empty()) return Failed(ErrorId::netAccess, interface + ": not present");
  const std::string carrier = ReadSmallFile(context.sysRoot, dir + "/carrier");
  context.progress ? context.progress(100) : void();
  if (context.shouldStop && context.shouldStop()) return Aborted();
  switch (EvaluateLink(operstate, carrier)) {
    case LinkVerdict::down:
      return Failed(ErrorId::netNoLink, interface + ": state " + operstate + ", carrier " +
                                            (carrier.empty() ? std::string("unknown") : carrier));
    case LinkVerdict::up:
      break;
    case LinkVerdict::unknown:
      break;
  }
  TestOutcome outcome;
  outcome.summary = "state " + operstate;
  return outcome;
}

TestOutcome RunLoopbackTest(const std::string& interface, const TestContext& context) {
  const std::string dir = "/sys/class/net/" + interface;
  if (ReadSmallFile(context.sysRoot, dir + "/operstate").empty()) {
    return Failed(ErrorId::netAccess, interface + ": not present");
  }
  const Timer timer(context);
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return Failed(ErrorId::netAccess, "socket: " + SystemErrorText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Failed(ErrorId::netAccess, "bind: " + SystemErrorText(errno));
  }
  constexpr std::uint32_t kDatagrams = 64;
  constexpr std::size_t kSize = 1024;
  std::optional<TestOutcome> result;
  std::string received(kSize + 1, '\0');
  for (std::uint32_t sequence = 0; sequence < kDatagrams && !result; ++sequence) {
    if (timer.stopped()) {
      result = Aborted();
      break;
    }
    const std::string payload = LoopbackPayload(sequence, kSize);
    if (::sendto(socket.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address) != static_cast<ssize_t>(payload.size())) {
      result = Failed(ErrorId::netLoopback, "send failed: " + SystemErrorText(errno));
      break;
    }
    pollfd wait{socket.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, 200);
    while (ready < 0 && errno == EINTR && !timer.stopped()) ready = ::poll(&wait, 1, 200);
    if (ready != 1) {
      result = timer.stopped()
                   ? Aborted()
                   : Failed(ErrorId::netLoopback, "datagram " + std::to_string(sequence) + " lost");
      break;
    }
    const ssize_t got = ::recv(socket.get(), received.data(), received.size(), 0);
    if (got < 0 ||
        !VerifyLoopbackPayload(sequence, kSize,
                               std::string_view(received.data(), static_cast<std::size_t>(got)))) {
      result = Failed(ErrorId::netLoopback, "datagram " + std::to_string(sequence) + " damaged");
      break;
    }
    timer.report(static_cast<int>((sequence + 1) * 100 / kDatagrams));
  }
  if (result) return *result;
  TestOutcome outcome;
  outcome.summary = std::to_string(kDatagrams) + " datagrams echoed";
  return outcome;
}

}  // namespace diag::program
