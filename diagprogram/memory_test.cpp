// The memory test: all the memory the machine can spare, locked where allowed, through every
// pattern family in turn until the time bound.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "diagprogram/device_tests.h"
#include "diagprogram/memory_patterns.h"
#include "diagprogram/outcome.h"
#include "platform/unique_fd.h"

namespace diag::program {
namespace {

constexpr std::uint64_t kMegabyte = 1ull << 20;
// Below this the test would say nothing about the memory.
constexpr std::uint64_t kMinimumTestBytes = kMegabyte;
// Locking faults the pages in, which takes a while for gigabytes: in steps, with an abort check
// between them, so an abort is seen within the 200 ms the agent allows.
constexpr std::uint64_t kLockStep = 256 * kMegabyte;
// Huge pages make locking and the passes cheaper; regions are rounded to them.
constexpr std::uint64_t kHugePage = 2 * kMegabyte;

struct MemInfo {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};

MemInfo ReadMemInfo(const std::string& root) {
  MemInfo info;
  std::ifstream in(root + "/proc/meminfo");
  std::string key;
  std::uint64_t kilobytes = 0;
  std::string unit;
  while (in >> key >> kilobytes) {
    std::getline(in, unit);
    if (key == "MemTotal:") info.totalBytes = kilobytes * 1024;
    if (key == "MemAvailable:") info.availableBytes = kilobytes * 1024;
  }
  return info;
}

// An anonymous private mapping, unmapped by its destructor.
class Region {
 public:
  explicit Region(std::uint64_t bytes) : bytes_(bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) data_ = static_cast<std::uint64_t*>(at);
  }
  ~Region() {
    if (data_ != nullptr) (void)::munmap(data_, bytes_);  // nothing to report it to
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  bool valid() const { return data_ != nullptr; }
  std::uint64_t bytes() const { return bytes_; }
  std::span<std::uint64_t> words() const {
    return {data_, static_cast<std::size_t>(bytes_ / sizeof(std::uint64_t))};
  }
  char* begin() const { return reinterpret_cast<char*>(data_); }

 private:
  std::uint64_t bytes_;
  std::uint64_t* data_ = nullptr;
};

enum class Locking { locked, notLocked, stopped };

// Locks the region step by step. Not allowed (no privilege, a low limit) leaves it unlocked:
// the test still runs, only the kernel may move pages meanwhile.
Locking Lock(const Region& region, const Timer& timer) {
  for (std::uint64_t at = 0; at < region.bytes(); at += kLockStep) {
    if (timer.stopped()) return Locking::stopped;
    const std::uint64_t length = std::min(kLockStep, region.bytes() - at);
    if (::mlock(region.begin() + at, length) != 0) return Locking::notLocked;
  }
  return Locking::locked;
}

// The physical address of a virtual one, from the process's page map; readable with the
// privilege the test normally has, else none.
std::optional<std::uint64_t> PhysicalAddress(const void* at) {
  const platform::UniqueFd map(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!map) return std::nullopt;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t address = reinterpret_cast<std::uintptr_t>(at);
  std::uint64_t entry = 0;
  const off_t offset = static_cast<off_t>(address / static_cast<std::uint64_t>(pageSize) * 8);
  if (::pread(map.get(), &entry, sizeof entry, offset) != sizeof entry) return std::nullopt;
  const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);
  if ((entry >> 63) == 0 || frame == 0) return std::nullopt;  // absent, or hidden from us
  return frame * static_cast<std::uint64_t>(pageSize) +
         address % static_cast<std::uint64_t>(pageSize);
}

// What the memory test leaves to the rest of the machine.
std::uint64_t KeptBytes(std::uint64_t installedBytes, const MemorySettings& settings) {
  const std::uint64_t share = installedBytes / 100 * std::min(settings.keepPercent, 100u);
  return std::max(share, settings.keepMinimumBytes);
}

ErrorId FamilyError(PatternFamily family) {
  switch (family) {
    case PatternFamily::stuckAddress:
      return ErrorId::memoryOwnAddress;
    case PatternFamily::randomValue:
      return ErrorId::memoryRandomPattern;
    case PatternFamily::compareXor:
    case PatternFamily::compareSub:
    case PatternFamily::compareMul:
    case PatternFamily::compareDiv:
    case PatternFamily::compareOr:
    case PatternFamily::compareAnd:
      return ErrorId::memoryCompare;
    case PatternFamily::walkingOnes:
    case PatternFamily::walkingZeros:
      return ErrorId::memoryWalkingBits;
    case PatternFamily::movingInversions:
      return ErrorId::memoryMovingInversions;
    default:
      return ErrorId::memoryBitPattern;
  }
}

std::string FaultDetail(PatternFamily family, const Region& region, const MemoryFault& fault) {
  const std::uint64_t* word = region.words().data() + fault.index;
  char text[200];
  int length = std::snprintf(
      text, sizeof text, "%.*s: offset %" PRIu64 " expected %016" PRIx64 " found %016" PRIx64,
      static_cast<int>(PatternFamilyName(family).size()), PatternFamilyName(family).data(),
      static_cast<std::uint64_t>(fault.index * sizeof(std::uint64_t)), fault.expected, fault.found);
  if (const auto physical = PhysicalAddress(word); physical && length > 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                  ", physical address %" PRIx64, *physical);
  }
  return text;
}

}  // namespace

std::uint64_t MemoryTestBytes(std::uint64_t installedBytes, std::uint64_t availableBytes,
                              const MemorySettings& settings) {
  const std::uint64_t keep = KeptBytes(installedBytes, settings);
  std::uint64_t bytes = availableBytes > keep ? availableBytes - keep : 0;
  if (settings.limitBytes != 0) bytes = std::min(bytes, settings.limitBytes);
  return bytes / kMegabyte * kMegabyte;
}

TestOutcome RunMemoryTest(const TestContext& context) {
  const Timer timer(context);
  const MemInfo info = ReadMemInfo(context.sysRoot);
  std::uint64_t bytes = MemoryTestBytes(info.totalBytes, info.availableBytes, context.memory);
  if (bytes < kMinimumTestBytes) {
    return Failed(
        ErrorId::memoryAccess,
        FormatText(TextId::detailMemoryShortage, context.language,
                   {std::to_string(info.availableBytes / kMegabyte),
                    std::to_string(KeptBytes(info.totalBytes, context.memory) / kMegabyte)}));
  }
  if (bytes >= 2 * kHugePage) bytes = bytes / kHugePage * kHugePage;
  Region region(bytes);
  if (!region.valid()) {
    return Failed(ErrorId::memoryAccess, "could not reserve " + std::to_string(bytes / kMegabyte) +
                                             " MB: " + SystemErrorText(errno));
  }
  // Best effort: without huge pages the test is the same, only slower to set up.
  (void)::madvise(region.begin(), region.bytes(), MADV_HUGEPAGE);
  const Locking locking = Lock(region, timer);
  if (locking == Locking::stopped) return Aborted();

  // A bound of 0 runs one pass of every family; any other bound runs the families in turn, at
  // least one pass, until it is reached.
  const bool onePassEach = context.duration.count() == 0;
  std::size_t passes = 0;
  bool cut = false;  // the bound ended a pass early
  const StopCheck stop = [&] {
    timer.report(onePassEach ? static_cast<int>(passes * 100 / kPatternFamilyCount)
                             : timer.percent());
    if (timer.stopped()) return true;
    cut = !onePassEach && passes > 0 && timer.expired();
    return cut;
  };
  while (!(onePassEach && passes == kPatternFamilyCount)) {
    const auto family = static_cast<PatternFamily>(passes % kPatternFamilyCount);
    const auto round = static_cast<unsigned>(passes / kPatternFamilyCount);
    const std::optional<MemoryFault> fault = PatternPass(
        family, round, region.words(), 0x2545F4914F6CDD1Dull * (passes + 1), nullptr, stop);
    if (fault) return Failed(FamilyError(family), FaultDetail(family, region, *fault));
    if (timer.stopped()) return Aborted();
    if (cut) break;  // a pass the bound cut short is not counted
    ++passes;
    if (!onePassEach && timer.expired()) break;
  }
  timer.report(100);
  const std::size_t families = std::min(passes, kPatternFamilyCount);
  std::string summary = FormatText(TextId::summaryMemory, context.language,
                                   {std::to_string(families), std::to_string(kPatternFamilyCount),
                                    std::to_string(region.bytes() / kMegabyte)});
  if (families < kPatternFamilyCount) {
    summary += ", " + std::string(LookUpText(TextId::summaryMemoryPartial, context.language));
  }
  if (locking == Locking::notLocked) {
    summary += ", " + std::string(LookUpText(TextId::summaryMemoryNotLocked, context.language));
  }
  return Passed(summary);
}

}  // namespace diag::program
