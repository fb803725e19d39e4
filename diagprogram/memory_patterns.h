// The memory test's pattern families, the ones the standard memory testers use: each pass writes
// a whole region, lets an injected fault act, and reads it back. Pure computations over a span
// of words, free of allocation and I/O, so each can be driven with a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "diagprogram/kernels.h"

namespace diag::program {

enum class PatternFamily {
  stuckAddress,  // each word holds its own address, then its complement
  randomValue,   // pseudo-random words
  compareXor,    // random words, then each combined with one value in place
  compareSub,
  compareMul,
  compareDiv,
  compareOr,
  compareAnd,
  solidBits,         // all ones and all zeros in alternate words
  checkerboard,      // 0101... and 1010... in alternate words
  blockSequential,   // every byte the same value, one value per pass
  bitSpread,         // two bits two apart, and their complement, in alternate words
  bitFlip,           // one bit and its complement in alternate words, then all inverted
  walkingOnes,       // one bit set, walking through the words and from pass to pass
  walkingZeros,      // one bit clear, likewise
  movingInversions,  // a pattern, inverted word by word upwards, then back downwards
};
inline constexpr std::size_t kPatternFamilyCount = 16;

// The family's name in failure details ("moving inversions").
std::string_view PatternFamilyName(PatternFamily family);

// How many different passes the family has (the bit positions, byte values or patterns it
// walks through); a pass number wraps around at this count.
unsigned PatternVariants(PatternFamily family);

// The family's sequential traffic per pass, in writes plus reads of the whole region; a
// benchmark divides by it to compare a family with a plain copy.
unsigned PatternSweeps(PatternFamily family);

// One pass of `family`, variant `variant` (taken modulo its count), over `words`. `seed` varies
// the random families. `corrupt` acts between writing and checking (the first write of the
// families that write more than once). Returns the first word that read back wrong. When
// `shouldStop` answers true (asked every few megabytes) the pass ends early without a fault.
std::optional<MemoryFault> PatternPass(PatternFamily family, unsigned variant,
                                       std::span<std::uint64_t> words, std::uint64_t seed,
                                       const Corruptor& corrupt, const StopCheck& shouldStop);

}  // namespace diag::program
