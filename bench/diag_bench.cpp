// Figures of the diagnostics program's memory and drive tests: each memory pattern family's
// traffic per second beside this machine's memcpy, the time an abort takes to end the memory
// test, and the surface scan's read rate on a file or device.
// Usage: diag_bench memory [megabytes]      (default 1024)
//        diag_bench scan <file-or-device> [seconds]
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diagprogram/device_tests.h"
#include "diagprogram/memory_patterns.h"

namespace {

using Clock = std::chrono::steady_clock;
using diag::program::PatternFamily;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The best of a few runs: the machine may be shared, and the fastest run is the least disturbed.
template <typename Work>
double Best(int runs, Work work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, Seconds(start));
  }
  return best;
}

// Anonymous memory touched once, so page faults stay out of the figures.
std::uint64_t* Touched(std::size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  (void)::madvise(at, bytes, MADV_HUGEPAGE);
  std::memset(at, 1, bytes);
  return static_cast<std::uint64_t*>(at);
}

int Memory(std::size_t megabytes) {
  const std::size_t bytes = megabytes << 20;
  std::uint64_t* a = Touched(bytes);
  std::uint64_t* b = Touched(bytes);
  // memcpy moves every byte twice (a read and a write): its traffic is twice what it copies. It
  // is measured again beside each family, so both figures of a row share the machine's moment.
  const auto memcpyTraffic = [&] {
    const double copy = Best(3, [&] {
      std::memcpy(b, a, bytes);
      asm volatile("" : : "r"(b) : "memory");
    });
    return 2.0 * static_cast<double>(bytes) / copy;
  };
  std::printf("memory: region %zu MB; traffic is bytes written plus bytes read per second\n",
              megabytes);
  const std::span<std::uint64_t> words(a, bytes / sizeof(std::uint64_t));
  std::printf("  %-18s %10s %12s %8s %8s\n", "family", "GB/s", "memcpy GB/s", "share", "pass s");
  for (std::size_t i = 0; i < diag::program::kPatternFamilyCount; ++i) {
    const auto family = static_cast<PatternFamily>(i);
    const double copy = memcpyTraffic();
    unsigned variant = 0;
    const double pass = Best(3, [&] {
      if (diag::program::PatternPass(family, variant++, words, 42, nullptr, nullptr)) {
        std::printf("unexpected fault\n");
      }
    });
    const double traffic = static_cast<double>(bytes) * diag::program::PatternSweeps(family) / pass;
    std::printf("  %-18s %10.2f %12.2f %7.0f%% %8.3f\n",
                std::string(diag::program::PatternFamilyName(family)).c_str(), traffic / 1e9,
                copy / 1e9, 100.0 * traffic / copy, pass);
  }
  ::munmap(a, bytes);
  ::munmap(b, bytes);

  // An abort during the whole test (reserve, lock, passes, release): from the flag to the end.
  std::atomic<bool> stop{false};
  diag::program::TestContext context;
  context.duration = std::chrono::minutes(10);
  context.memory.keepMinimumBytes = 0;
  context.memory.keepPercent = 0;
  context.memory.limitBytes = bytes;
  context.shouldStop = [&stop] { return stop.load(); };
  Clock::time_point flagged;
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    flagged = Clock::now();
    stop = true;
  });
  const auto outcome = diag::program::RunMemoryTest(context);
  const double latency = Seconds(flagged);
  aborter.join();
  std::printf("  abort: the test ended %.0f ms after the flag (%s)\n", latency * 1000,
              outcome.result == diag::program::TestResult::aborted ? "aborted" : "not aborted");
  return 0;
}

int Scan(const std::string& path, int seconds) {
  diag::program::TestContext context;
  context.duration = std::chrono::seconds(seconds);
  const auto start = Clock::now();
  const auto outcome = diag::program::RunSurfaceScan(path, context);
  std::printf(
      "scan: %s in %.1f s: %s\n", path.c_str(), Seconds(start),
      outcome.result == diag::program::TestResult::passed ? outcome.summary.c_str() : "failed");
  return outcome.result == diag::program::TestResult::passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "memory") return Memory(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024);
  if (what == "scan" && argc > 2) return Scan(argv[2], argc > 3 ? std::atoi(argv[3]) : 600);
  std::fprintf(stderr, "usage: diag_bench memory [megabytes] | scan <path> [seconds]\n");
  return 2;
}
