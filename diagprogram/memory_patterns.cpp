// The memory pattern families. The loops are plain index loops over words with the expected
// value computed from the index, so the compiler can vectorise them; a check accumulates the
// differences of a block and looks for the faulty word only when the block has one.
#include "diagprogram/memory_patterns.h"

#include <array>
#include <bit>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace diag::program {
namespace {

// Words between two abort checks: 4 MiB, a millisecond or two of work.
constexpr std::size_t kStopStride = std::size_t{1} << 19;
// Words of a moving-inversion step: small enough to stay in the cache between its check and its
// write.
constexpr std::size_t kInversionBlock = std::size_t{1} << 13;

constexpr std::uint64_t kOnes = ~std::uint64_t{0};
constexpr std::uint64_t kCheckerboard = 0x5555555555555555ull;
constexpr std::array<std::uint64_t, 8> kInversionPatterns{0,
                                                          kOnes,
                                                          kCheckerboard,
                                                          ~kCheckerboard,
                                                          0x3333333333333333ull,
                                                          0xCCCCCCCCCCCCCCCCull,
                                                          0x0F0F0F0F0F0F0F0Full,
                                                          0xF0F0F0F0F0F0F0F0ull};

struct FamilyInfo {
  PatternFamily family;
  std::string_view name;
  unsigned variants;
  unsigned sweeps;
};

constexpr std::array<FamilyInfo, kPatternFamilyCount> kFamilies{{
    {PatternFamily::stuckAddress, "stuck address", 2, 2},
    {PatternFamily::randomValue, "random value", 1, 2},
    {PatternFamily::compareXor, "compare XOR", 1, 4},
    {PatternFamily::compareSub, "compare SUB", 1, 4},
    {PatternFamily::compareMul, "compare MUL", 1, 4},
    {PatternFamily::compareDiv, "compare DIV", 1, 4},
    {PatternFamily::compareOr, "compare OR", 1, 4},
    {PatternFamily::compareAnd, "compare AND", 1, 4},
    {PatternFamily::solidBits, "solid bits", 2, 2},
    {PatternFamily::checkerboard, "checkerboard", 2, 2},
    {PatternFamily::blockSequential, "block sequential", 256, 2},
    {PatternFamily::bitSpread, "bit spread", 64, 2},
    {PatternFamily::bitFlip, "bit flip", 64, 5},
    {PatternFamily::walkingOnes, "walking ones", 64, 2},
    {PatternFamily::walkingZeros, "walking zeros", 64, 2},
    {PatternFamily::movingInversions, "moving inversions", 8, 6},
}};

static_assert([] {
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    if (static_cast<std::size_t>(kFamilies[i].family) != i) return false;
  }
  return true;
}());

// Keeps the compiler from carrying values it wrote across this point: what follows reads
// memory, not registers.
inline void MemoryBarrier(const void* at) {
  asm volatile("" : : "r"(at) : "memory");
}

constexpr std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A counter-based generator: word i's value is a function of i alone, so a check regenerates it
// without keeping state.
struct RandomWords {
  std::uint64_t seed;
  std::uint64_t operator()(std::size_t i) const {
    return Mix(seed + static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull);
  }
};

// A pattern that repeats every 64 words (constants, alternations, walking bits), kept as one
// period: the loops over it read the period and the memory side by side, which vectorises where
// a per-word computation (a variable shift, a branch on the index) would not.
struct Periodic {
  alignas(64) std::array<std::uint64_t, 64> words;
  std::uint64_t operator()(std::size_t i) const { return words[i & 63]; }
};

template <typename Pattern>
Periodic PeriodOf(Pattern pattern) {
  Periodic periodic;
  for (std::size_t k = 0; k < 64; ++k) periodic.words[k] = pattern(k);
  return periodic;
}

bool Stop(const StopCheck& shouldStop, std::size_t i) {
  return i % kStopStride == 0 && shouldStop && shouldStop();
}

template <typename Expected>
std::optional<MemoryFault> Locate(const std::uint64_t* words, std::size_t from, std::size_t to,
                                  Expected expected) {
  for (std::size_t i = from; i < to; ++i) {
    if (words[i] != expected(i)) return MemoryFault{i, expected(i), words[i]};
  }
  return std::nullopt;
}

// Reads words [from, to) and compares them with `expected`. The block's differences are
// or-ed together first, a loop with no early exit that vectorises; only a block that differs is
// searched word by word.
template <typename Expected>
std::optional<MemoryFault> CheckRange(const std::uint64_t* words, std::size_t from, std::size_t to,
                                      Expected expected) {
  std::uint64_t difference = 0;
  for (std::size_t i = from; i < to; ++i) difference |= words[i] ^ expected(i);
  if (difference == 0) return std::nullopt;
  return Locate(words, from, to, expected);
}

// The check of the repeating families reads as fast as the memory gives: with the wider vectors
// of processors that have them (chosen when the program loads), else with the baseline ones.
__attribute__((target_clones("avx2", "default"))) std::optional<MemoryFault> CheckRange(
    const std::uint64_t* words, std::size_t from, std::size_t to, const Periodic& expected) {
  std::uint64_t difference = 0;
  std::size_t i = from;
  for (; i < to && (i & 63) != 0; ++i) difference |= words[i] ^ expected(i);
  for (; i + 64 <= to; i += 64) {
    for (std::size_t k = 0; k < 64; ++k) difference |= words[i + k] ^ expected.words[k];
  }
  for (; i < to; ++i) difference |= words[i] ^ expected(i);
  if (difference == 0) return std::nullopt;
  return Locate(words, from, to, expected);
}

// Writes words [from, to). On x86-64 the writes stream past the caches: a plain write first
// reads the line it lands in, which would double the traffic of a fill, and the test is after
// the memory, not the cache.
template <typename Pattern>
void StoreRange(std::uint64_t* data, std::size_t from, std::size_t to, Pattern pattern) {
  std::size_t i = from;
#if defined(__x86_64__)
  for (; i < to && (reinterpret_cast<std::uintptr_t>(data + i) & 15) != 0; ++i) {
    data[i] = pattern(i);
  }
  for (; i + 2 <= to; i += 2) {
    _mm_stream_si128(
        reinterpret_cast<__m128i*>(data + i),
        _mm_set_epi64x(static_cast<long long>(pattern(i + 1)), static_cast<long long>(pattern(i))));
  }
#endif
  for (; i < to; ++i) data[i] = pattern(i);
}

// Makes streamed writes visible to the reads that follow, and keeps the compiler from carrying
// values across.
void EndOfWrites(const void* at) {
#if defined(__x86_64__)
  _mm_sfence();
#endif
  MemoryBarrier(at);
}

void StoreRange(std::uint64_t* data, std::size_t from, std::size_t to, const Periodic& pattern) {
  std::size_t i = from;
#if defined(__x86_64__)
  if ((reinterpret_cast<std::uintptr_t>(data) & 15) == 0) {
    for (; i < to && (i & 63) != 0; ++i) data[i] = pattern(i);
    for (; i + 64 <= to; i += 64) {
      for (std::size_t k = 0; k < 64; k += 2) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(data + i + k),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(&pattern.words[k])));
      }
    }
  }
#endif
  for (; i < to; ++i) data[i] = pattern(i);
}

template <typename Pattern>
bool Fill(std::span<std::uint64_t> words, Pattern pattern, const StopCheck& shouldStop) {
  std::uint64_t* data = words.data();
  for (std::size_t start = 0; start < words.size(); start += kStopStride) {
    if (Stop(shouldStop, start)) return false;
    StoreRange(data, start, std::min(words.size(), start + kStopStride), pattern);
  }
  EndOfWrites(data);
  return true;
}

// Checks the whole span; `stopped` tells an early end from a clean pass.
template <typename Expected>
std::optional<MemoryFault> Check(std::span<const std::uint64_t> words, Expected expected,
                                 const StopCheck& shouldStop, bool& stopped) {
  const std::uint64_t* data = words.data();
  for (std::size_t start = 0; start < words.size(); start += kStopStride) {
    if (Stop(shouldStop, start)) {
      stopped = true;
      return std::nullopt;
    }
    const std::size_t end = std::min(words.size(), start + kStopStride);
    if (auto fault = CheckRange(data, start, end, expected)) return fault;
  }
  return std::nullopt;
}

template <typename Pattern>
std::optional<MemoryFault> FillAndCheck(std::span<std::uint64_t> words, Pattern pattern,
                                        const Corruptor& corrupt, const StopCheck& shouldStop) {
  if (!Fill(words, pattern, shouldStop)) return std::nullopt;
  if (corrupt) corrupt(words);
  bool stopped = false;
  return Check(words, pattern, shouldStop, stopped);
}

// Random words, then each read back, checked and combined in place with one value `q`, then
// checked against the same combination of the regenerated word. The words are checked before
// they are combined because a combination can lose bits (AND, OR, DIV): a fault in them would
// otherwise vanish.
template <typename Operation>
std::optional<MemoryFault> CompareFamily(std::span<std::uint64_t> words, std::uint64_t seed,
                                         Operation operation, const Corruptor& corrupt,
                                         const StopCheck& shouldStop) {
  const RandomWords random{seed};
  // Never 0, so division is defined, and odd, so multiplication loses no information.
  const std::uint64_t q = Mix(seed ^ 0xA5A5A5A5A5A5A5A5ull) | 1;
  if (!Fill(words, random, shouldStop)) return std::nullopt;
  if (corrupt) corrupt(words);
  std::uint64_t* data = words.data();
  // Block by block, so the combination reads what the check has just brought into the cache.
  for (std::size_t start = 0; start < words.size(); start += kInversionBlock) {
    if (Stop(shouldStop, start)) return std::nullopt;
    const std::size_t end = std::min(words.size(), start + kInversionBlock);
    if (auto fault = CheckRange(data, start, end, random)) return fault;
    for (std::size_t i = start; i < end; ++i) data[i] = operation(data[i], q);
  }
  MemoryBarrier(data);
  bool stopped = false;
  return Check(
      words, [&](std::size_t i) { return operation(random(i), q); }, shouldStop, stopped);
}

// Alternate words hold `pattern` and its complement.
struct Alternating {
  std::uint64_t pattern;
  std::uint64_t operator()(std::size_t i) const { return (i & 1) ? ~pattern : pattern; }
};

std::optional<MemoryFault> BitFlip(std::span<std::uint64_t> words, unsigned bit,
                                   const Corruptor& corrupt, const StopCheck& shouldStop) {
  const Periodic pattern = PeriodOf(Alternating{std::uint64_t{1} << (bit % 64)});
  if (auto fault = FillAndCheck(words, pattern, corrupt, shouldStop)) return fault;
  // Every bit of every word flipped in place, then checked again.
  const Periodic flipped = PeriodOf([&pattern](std::size_t i) { return ~pattern(i); });
  std::uint64_t* data = words.data();
  for (std::size_t start = 0; start < words.size(); start += kStopStride) {
    if (Stop(shouldStop, start)) return std::nullopt;
    const std::size_t end = std::min(words.size(), start + kStopStride);
    for (std::size_t i = start; i < end; ++i) data[i] = ~data[i];
  }
  MemoryBarrier(data);
  bool stopped = false;
  return Check(words, flipped, shouldStop, stopped);
}

// Fill with p; upwards, check p and write its complement block by block; downwards, check the
// complement and write p; check p. A cell disturbed by writes to its neighbours on either side
// shows up in one of the directions.
std::optional<MemoryFault> MovingInversions(std::span<std::uint64_t> words, std::uint64_t p,
                                            const Corruptor& corrupt, const StopCheck& shouldStop) {
  const Periodic same = PeriodOf([p](std::size_t) { return p; });
  const Periodic inverse = PeriodOf([p](std::size_t) { return ~p; });
  if (!Fill(words, same, shouldStop)) return std::nullopt;
  if (corrupt) corrupt(words);
  std::uint64_t* data = words.data();
  const std::size_t count = words.size();
  for (std::size_t start = 0; start < count; start += kInversionBlock) {
    if (Stop(shouldStop, start)) return std::nullopt;
    const std::size_t end = std::min(count, start + kInversionBlock);
    if (auto fault = CheckRange(data, start, end, same)) return fault;
    for (std::size_t i = start; i < end; ++i) data[i] = ~p;
    MemoryBarrier(data);
  }
  for (std::size_t end = count; end > 0;) {
    const std::size_t start = end > kInversionBlock ? end - kInversionBlock : 0;
    if (Stop(shouldStop, count - end)) return std::nullopt;  // counted from where it began
    if (auto fault = CheckRange(data, start, end, inverse)) return fault;
    for (std::size_t i = end; i > start; --i) data[i - 1] = p;
    MemoryBarrier(data);
    end = start;
  }
  bool stopped = false;
  return Check(words, same, shouldStop, stopped);
}

}  // namespace

std::string_view PatternFamilyName(PatternFamily family) {
  return kFamilies[static_cast<std::size_t>(family)].name;
}

unsigned PatternVariants(PatternFamily family) {
  return kFamilies[static_cast<std::size_t>(family)].variants;
}

unsigned PatternSweeps(PatternFamily family) {
  return kFamilies[static_cast<std::size_t>(family)].sweeps;
}

std::optional<MemoryFault> PatternPass(PatternFamily family, unsigned variant,
                                       std::span<std::uint64_t> words, std::uint64_t seed,
                                       const Corruptor& corrupt, const StopCheck& shouldStop) {
  const unsigned v = variant % PatternVariants(family);
  switch (family) {
    case PatternFamily::stuckAddress: {
      // The word's own address, so a write that lands on another word shows up; complemented on
      // the second pass so every bit of every address is seen both ways.
      const std::uint64_t base = reinterpret_cast<std::uintptr_t>(words.data());
      const std::uint64_t flip = v ? kOnes : 0;
      return FillAndCheck(
          words, [base, flip](std::size_t i) { return (base + i * sizeof(std::uint64_t)) ^ flip; },
          corrupt, shouldStop);
    }
    case PatternFamily::randomValue:
      return FillAndCheck(words, RandomWords{seed}, corrupt, shouldStop);
    case PatternFamily::compareXor:
      return CompareFamily(
          words, seed, [](std::uint64_t a, std::uint64_t q) { return a ^ q; }, corrupt, shouldStop);
    case PatternFamily::compareSub:
      return CompareFamily(
          words, seed, [](std::uint64_t a, std::uint64_t q) { return a - q; }, corrupt, shouldStop);
    case PatternFamily::compareMul:
      return CompareFamily(
          words, seed, [](std::uint64_t a, std::uint64_t q) { return a * q; }, corrupt, shouldStop);
    case PatternFamily::compareDiv:
      return CompareFamily(
          words, seed, [](std::uint64_t a, std::uint64_t q) { return a / q; }, corrupt, shouldStop);
    case PatternFamily::compareOr:
      return CompareFamily(
          words, seed, [](std::uint64_t a, std::uint64_t q) { return a | q; }, corrupt, shouldStop);
    case PatternFamily::compareAnd:
      return CompareFamily(
          words, seed, [](std::uint64_t a, std::uint64_t q) { return a & q; }, corrupt, shouldStop);
    case PatternFamily::solidBits:
      return FillAndCheck(words, PeriodOf(Alternating{v ? kOnes : 0}), corrupt, shouldStop);
    case PatternFamily::checkerboard:
      return FillAndCheck(words, PeriodOf(Alternating{v ? ~kCheckerboard : kCheckerboard}), corrupt,
                          shouldStop);
    case PatternFamily::blockSequential: {
      const std::uint64_t value = 0x0101010101010101ull * v;
      return FillAndCheck(words, PeriodOf([value](std::size_t) { return value; }), corrupt,
                          shouldStop);
    }
    case PatternFamily::bitSpread: {
      const std::uint64_t bits = (std::uint64_t{1} << v) | (std::uint64_t{1} << ((v + 2) % 64));
      return FillAndCheck(words, PeriodOf(Alternating{bits}), corrupt, shouldStop);
    }
    case PatternFamily::bitFlip:
      return BitFlip(words, v, corrupt, shouldStop);
    case PatternFamily::walkingOnes:
      // The bit moves on from word to word as well as from pass to pass, so neighbouring words
      // never drive the same data line.
      return FillAndCheck(
          words, PeriodOf([v](std::size_t i) { return std::uint64_t{1} << ((v + i) & 63); }),
          corrupt, shouldStop);
    case PatternFamily::walkingZeros:
      return FillAndCheck(
          words, PeriodOf([v](std::size_t i) { return ~(std::uint64_t{1} << ((v + i) & 63)); }),
          corrupt, shouldStop);
    case PatternFamily::movingInversions:
      return MovingInversions(words, kInversionPatterns[v], corrupt, shouldStop);
  }
  return std::nullopt;
}

}  // namespace diag::program
