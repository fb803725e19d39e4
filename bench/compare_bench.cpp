// Benchmark helper for the comparison engine: generates configuration-record log pairs and
// times one compareFiles run (both halves written) on a pair. compare_bench.sh drives it and
// GNU diff on the same pairs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compare/side_by_side_diff.h"

namespace {

using Lines = std::vector<std::string>;

// A configuration record: sections of a title, 46 underscores and "Key: value" lines, with
// lines that recur across sections (status words, blank lines) as real records have.
Lines GenerateRecord(std::size_t count, std::uint64_t seed) {
  // A fixed seed gives the same record on every run, so the pairs are reproducible for both
  // engines.
  std::mt19937_64 random(seed);
  static const char* const kRecurring[] = {
      "Status: OK", "", "Enabled: Yes", "Enabled: No", "Driver: Standard", "Revision: 00"};
  Lines lines;
  lines.reserve(count);
  std::size_t section = 0;
  // The two heading lines are pushed without a size check, so the record can overshoot `count`.
  // The resize at the end trims it back.
  while (lines.size() < count) {
    lines.push_back("Device section " + std::to_string(section++) + " (" +
                    std::to_string(random() % 100000) + ")");
    lines.push_back(std::string(46, '_'));
    // Each section has 10 to 59 body lines.
    const std::size_t body = 10 + random() % 50;
    for (std::size_t i = 0; i < body && lines.size() < count; ++i) {
      if (random() % 5 == 0) {
        lines.push_back(kRecurring[random() % std::size(kRecurring)]);
      } else {
        // Keys and values from small ranges: most lines recur many times in a large record.
        lines.push_back("Key" + std::to_string(random() % 400) + ": value " +
                        std::to_string(random() % 100));
      }
    }
  }
  lines.resize(count);
  return lines;
}

// Few distinct lines, so that almost every line has many equals in the other file.
Lines GenerateRepetitive(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Lines lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Eight keys times four values give at most 32 distinct lines.
    lines.push_back("Key" + std::to_string(random() % 8) + ": value " +
                    std::to_string(random() % 4));
  }
  return lines;
}

std::string Edited(std::mt19937_64& random) {
  // Values run to 999 here but only to 99 in generated records, so an edited line with a value of
  // 100 or more never occurs in the base.
  return "Key" + std::to_string(random() % 400) + ": value " + std::to_string(random() % 1000);
}

Lines ChangeScattered(Lines lines, std::size_t edits, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (std::size_t e = 0; e < edits; ++e) {
    // Positions are drawn from the current size, so later edits land in a file already shifted by
    // earlier deletions and insertions.
    std::size_t at = random() % lines.size();
    switch (random() % 3) {
      case 0:
        lines[at] = Edited(random);
        break;
      case 1:
        lines.erase(lines.begin() + static_cast<long>(at));
        break;
      default:
        lines.insert(lines.begin() + static_cast<long>(at), Edited(random));
    }
  }
  return lines;
}

Lines ChangeEvery(Lines lines, std::size_t every, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (std::string& line : lines) {
    // About one line in `every` is replaced: with 100, roughly 1% of the lines.
    if (random() % every == 0) line = Edited(random);
  }
  return lines;
}

Lines RewriteBlock(Lines lines, double fraction, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // A fraction of 0.10 on 100000 lines replaces 10000 lines starting at index 33333, with content
  // from a different seed.
  const std::size_t length = static_cast<std::size_t>(static_cast<double>(lines.size()) * fraction);
  const std::size_t start = lines.size() / 3;
  Lines fresh = GenerateRecord(length, seed + 1);
  for (std::size_t i = 0; i < length; ++i) lines[start + i] = fresh[i];
  return lines;
}

bool Write(const std::string& path, const Lines& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
  return static_cast<bool>(out);
}

int Generate(const std::string& dir) {
  // Two sizes times five pairs give ten left/right files, and each stem is printed for the driving
  // script.
  for (std::size_t count : {std::size_t{100000}, std::size_t{1000000}}) {
    const std::string size = count == 100000 ? "100k" : "1m";
    const Lines base = GenerateRecord(count, 1);
    const Lines repetitive = GenerateRepetitive(count, 7);
    struct Pair {
      std::string name;
      // A reference, because `base` and `repetitive` outlive `pairs`; only the right side is a new
      // copy.
      const Lines& left;
      Lines right;
    };
    const Pair pairs[] = {
        {"scattered", base, ChangeScattered(base, 10, 2)},
        {"one_percent", base, ChangeEvery(base, 100, 3)},
        {"block_10_percent", base, RewriteBlock(base, 0.10, 4)},
        {"unrelated", base, GenerateRecord(count, 5)},
        {"repetitive_1_percent", repetitive, ChangeEvery(repetitive, 100, 6)},
    };
    for (const Pair& pair : pairs) {
      const std::string stem = dir + "/" + size + "_" + pair.name;
      if (!Write(stem + ".left", pair.left) || !Write(stem + ".right", pair.right)) {
        std::fprintf(stderr, "cannot write %s\n", stem.c_str());
        return 1;
      }
      std::printf("%s\n", stem.c_str());
    }
  }
  return 0;
}

int Compare(const std::string& left, const std::string& right, const std::string& outDir) {
  compare::SideBySideDiff engine;
  // The outputs are opened before the clock starts, so file creation is not timed.
  engine.leftOutput = std::fopen((outDir + "/BASE.DIF").c_str(), "wb");
  engine.rightOutput = std::fopen((outDir + "/NOW.DIF").c_str(), "wb");
  if (engine.leftOutput == nullptr || engine.rightOutput == nullptr) return 1;
  engine.halfWidth = compare::kRecordHalfWidth;
  const auto start = std::chrono::steady_clock::now();
  const int result = engine.compareFiles(left, right);
  // Both files are closed inside the timed span, so flushing the buffered output counts in the
  // time.
  std::fclose(engine.leftOutput);
  std::fclose(engine.rightOutput);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Prints elapsed milliseconds with three decimals, then compareFiles' result.
  std::printf("%.3f %d\n", std::chrono::duration<double, std::milli>(elapsed).count(), result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "generate") return Generate(args[1]);
  if (args.size() == 4 && args[0] == "compare") return Compare(args[1], args[2], args[3]);
  // Any other arguments print the usage and exit with 2.
  std::fprintf(
      stderr,
      "usage: compare_bench generate DIR\n"
      "       compare_bench compare LEFT RIGHT OUTDIR  (prints milliseconds and result)\n");
  return 2;
}
