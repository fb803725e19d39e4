// Benchmark for the profile (INI) layer: catalog loads of generated NV_REM.INI files, request
// writes key by key, and single-read latency. Prints figures; asserts nothing.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "diag/catalog.h"
#include "platform/profile.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of this process in ms: steadier than wall time on a loaded machine.
double CpuMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A catalog as the diagnostics program installs it: one section per device, three keys per test.
std::string CatalogText(int devices, int tests) {
  std::string text;
  for (int d = 0; d < devices; ++d) {
    text += "[Device" + std::to_string(d) + "]\r\n";
    text += "Title=Device number " + std::to_string(d) + "\r\n";
    text += "Description=A device under test, number " + std::to_string(d) + "\r\n";
    text += "NumberOfTests=" + std::to_string(tests) + "\r\n";
    for (int t = 1; t <= tests; ++t) {
      const std::string k = std::to_string(t);
      text += k + "Media=0\r\n";
      text += k + "Keyword=Test" + k + " of device " + std::to_string(d) + "\r\n";
      text += k + "Description=Checks part " + k + " of the device\r\n";
    }
  }
  return text;
}

// Loads the catalog `rounds` times (at least once, more while under 0.5 s) and prints the mean.
// `settle`: wait until the file is older than the read cache's safety margin first.
void BenchCatalog(const std::string& directory, int devices, int tests, bool settle) {
  const std::string path = directory + "/NV_REM.INI";
  WriteText(path, CatalogText(devices, tests));
  if (settle) ::usleep(300000);
  const Clock::time_point start = Clock::now();
  const double cpuStart = CpuMilliseconds();
  int rounds = 0;
  int loaded = 0;
  double first = 0;
  do {
    diag::TestCatalog catalog(path);
    loaded = catalog.deviceCount();
    if (++rounds == 1) first = MillisecondsSince(start);
  } while (MillisecondsSince(start) < 500.0 && rounds < 1000);
  const double each = MillisecondsSince(start) / rounds;
  const double cpu = (CpuMilliseconds() - cpuStart) / rounds;
  // The catalog reads the devices its 512-byte section list holds: all when each has tests.
  const int reads = 1 + loaded * (3 + 3 * tests);
  std::printf(
      "catalog %3dx%-3d %-8s %6d reads: %10.3f ms per load, %10.3f ms cpu, first load %10.3f "
      "ms (%d devices, %d rounds)\n",
      devices, tests, settle ? "settled" : "fresh", reads, each, cpu, first, loaded, rounds);
}

void BenchRequestWrite(const std::string& directory, int keys) {
  const std::string path = directory + "/NV_RTEST.INI";
  ::unlink(path.c_str());
  const Clock::time_point start = Clock::now();
  const double cpuStart = CpuMilliseconds();
  for (int k = 0; k < keys; ++k) {
    const std::string key = "Test" + std::to_string(k);
    const std::string value = "Keyword of test " + std::to_string(k) + ",1,0";
    if (platform::WritePrivateProfileStringA("Request", key.c_str(), value.c_str(), path.c_str()) !=
        1) {
      std::fprintf(stderr, "profile_bench: cannot write %s\n", path.c_str());
      std::exit(1);
    }
  }
  const double total = MillisecondsSince(start);
  const double cpu = CpuMilliseconds() - cpuStart;
  std::printf("request write %5d keys: %10.3f ms total, %8.3f ms per write, %8.3f ms cpu each\n",
              keys, total, total / keys, cpu / keys);
}

// Fresh: reads within 50 ms of the write, while the file is younger than the cache's margin.
void BenchSingleRead(const std::string& directory, bool settle) {
  const std::string path = directory + "/small.ini";
  WriteText(path, "[Status]\r\nState=Running\r\nProgress=42\r\n[Other]\r\nk=v\r\n");
  if (settle) ::usleep(300000);
  char buffer[64];
  const Clock::time_point start = Clock::now();
  const double cpuStart = CpuMilliseconds();
  int rounds = 0;
  while (settle ? rounds < 20000 : MillisecondsSince(start) < 50.0) {
    platform::GetPrivateProfileStringA("Status", "Progress", "", buffer, sizeof buffer,
                                       path.c_str());
    ++rounds;
  }
  std::printf("single read, small file %-8s: %10.3f us per read, %8.3f us cpu (%d reads)\n",
              settle ? "settled" : "fresh", MillisecondsSince(start) * 1000.0 / rounds,
              (CpuMilliseconds() - cpuStart) * 1000.0 / rounds, rounds);
}

}  // namespace

// Stages: small (single reads), catalog (10x5, 20x10), large-catalog (100x100), write (200
// keys), large-write (2000 keys). No argument runs them all.
int main(int argc, char** argv) {
  char pattern[] = "/tmp/profile_bench.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const std::string directory = made;
  std::vector<std::string> stages(argv + 1, argv + argc);
  const auto wanted = [&](const char* stage) {
    return stages.empty() || std::find(stages.begin(), stages.end(), stage) != stages.end();
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (wanted("small")) {
    BenchSingleRead(directory, false);
    BenchSingleRead(directory, true);
  }
  for (bool settle : {false, true}) {
    if (wanted("catalog")) {
      BenchCatalog(directory, 10, 5, settle);
      BenchCatalog(directory, 20, 10, settle);
    }
    if (wanted("large-catalog")) BenchCatalog(directory, 100, 100, settle);
  }
  if (wanted("write")) BenchRequestWrite(directory, 200);
  if (wanted("large-write")) BenchRequestWrite(directory, 2000);

  const std::string cleanup = "rm -rf '" + directory + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
