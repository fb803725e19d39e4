// The diagnostics program's test kernels: known answers hold, and injected faults are caught.
#include "diagprogram/kernels.h"
#include "diagprogram/memory_patterns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace diag::program {
namespace {

// Both CRC paths must give 0xCBF43926 for the ASCII digits 1 to 9, the well-known CRC-32 check
// value. An empty span must give 0.
TEST(Crc32, BothPathsGiveTheKnownAnswers) {
  const char* check = "123456789";
  // The length of 9 covers the digits only, without the string's terminating zero byte.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(check), 9);
  EXPECT_EQ(Crc32Table(data), 0xCBF43926u);
  EXPECT_EQ(Crc32Bitwise(data), 0xCBF43926u);
  EXPECT_EQ(Crc32Table({}), 0u);
}

// A null hook corrupts nothing. So seed 0 on the arithmetic kernel, and seed 7 over a zeroed
// 4096-byte buffer, must each report no failure.
TEST(ProcessorKernels, PassWithoutFault) {
  EXPECT_EQ(ArithmeticPass(0, nullptr), std::nullopt);
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(ChecksumPass(buffer, 7, nullptr), std::nullopt);
}

TEST(ProcessorKernels, ArithmeticCatchesAWrongResult) {
  // A wrong computation (another seed) and a flipped result bit both fail.
  EXPECT_NE(ArithmeticPass(1, nullptr), std::nullopt);
  // The hook gets the results span and flips bit 9 (value 512) of one slot per round. Each of
  // slots 0 to 3 must be compared against its expected value, or that round would pass.
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const auto failure =
        ArithmeticPass(0, [slot](std::span<std::uint64_t> results) { results[slot] ^= 1u << 9; });
    ASSERT_TRUE(failure.has_value()) << "result " << slot;
    // The failure text must name what was expected, so a report shows the wanted value and not
    // just that something failed.
    EXPECT_NE(failure->find("expected"), std::string::npos);
  }
}

TEST(ProcessorKernels, ChecksumCatchesACorruptedBuffer) {
  std::vector<std::uint8_t> buffer(4096);
  // Byte 1234 of 4096 gets bit 4 (0x10) flipped through the hook. The kernel must notice it from
  // the checksum alone and say so in its failure text.
  const auto failure =
      ChecksumPass(buffer, 3, [](std::span<std::uint8_t> bytes) { bytes[1234] ^= 0x10; });
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("checksum"), std::string::npos);
}

// The list is used by every pattern test below. The static_assert stops the build if its length
// differs from kPatternFamilyCount.
constexpr PatternFamily kFamilies[] = {
    PatternFamily::stuckAddress,    PatternFamily::randomValue,     PatternFamily::compareXor,
    PatternFamily::compareSub,      PatternFamily::compareMul,      PatternFamily::compareDiv,
    PatternFamily::compareOr,       PatternFamily::compareAnd,      PatternFamily::solidBits,
    PatternFamily::checkerboard,    PatternFamily::blockSequential, PatternFamily::bitSpread,
    PatternFamily::bitFlip,         PatternFamily::walkingOnes,     PatternFamily::walkingZeros,
    PatternFamily::movingInversions};
static_assert(std::size(kFamilies) == kPatternFamilyCount);

TEST(PatternFamilies, EveryVariantPassesOnGoodMemory) {
  // One word past an aligned start, so the loops' unaligned heads and tails are walked too.
  std::vector<std::uint64_t> storage(4099);
  // The span starts at storage[1], 8 bytes past the vector's data, and holds 4097 words, an odd
  // count. Both ends of any loop that works in aligned blocks are therefore partial.
  const std::span<std::uint64_t> words(storage.data() + 1, 4097);
  for (PatternFamily family : kFamilies) {
    for (unsigned variant = 0; variant < PatternVariants(family); ++variant) {
      // The seed follows the variant (7, 8, 9, ...), so every variant runs with its own values. On
      // memory that nothing corrupts, each must return nullopt.
      EXPECT_EQ(PatternPass(family, variant, words, 7 + variant, nullptr, nullptr), std::nullopt)
          << PatternFamilyName(family) << " variant " << variant;
    }
  }
}

// Positions 0 and 4096 are the first and last word, 63 and 64 straddle a 64-word boundary, and
// 2049 lies mid-region. Bits 0, 17 and 63 cover both ends and a middle bit of a word.
TEST(PatternFamilies, EachFindsAFlippedBitWhereverItLies) {
  std::vector<std::uint64_t> storage(4099);
  const std::span<std::uint64_t> words(storage.data() + 1, 4097);
  for (PatternFamily family : kFamilies) {
    for (std::size_t at :
         {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{2049}, std::size_t{4096}}) {
      for (unsigned bit : {0u, 17u, 63u}) {
        // For a family with a single variant, PatternVariants(family) - 1 is 0, so variant 0
        // simply runs twice.
        for (unsigned variant : {0u, PatternVariants(family) - 1}) {
          bool corrupted = false;
          std::uint64_t before = 0;
          const auto fault = PatternPass(
              family, variant, words, 99,
              [&](std::span<std::uint64_t> written) {
                // Only the first write of a family is corrupted; every later step must notice.
                if (corrupted) return;
                corrupted = true;
                // The value seen just before the flip is what the pass wrote there, and the fault
                // must report it as expected.
                before = written[at];
                written[at] ^= std::uint64_t{1} << bit;
              },
              nullptr);
          ASSERT_TRUE(fault.has_value()) << PatternFamilyName(family) << " word " << at << " bit "
                                         << bit << " variant " << variant;
          // The fault must name the exact word. Reporting a neighbour, or the start of a block,
          // fails here.
          EXPECT_EQ(fault->index, at) << PatternFamilyName(family);
          // Reported as written and as read back.
          EXPECT_EQ(fault->expected, before) << PatternFamilyName(family);
          // Found is the written value with the one bit flipped. For example, written 0 with bit
          // 17 flipped must read back as 0x20000.
          EXPECT_EQ(fault->found, before ^ (std::uint64_t{1} << bit)) << PatternFamilyName(family);
        }
      }
    }
  }
}

TEST(PatternFamilies, StuckAddressCatchesAWriteThatLandedElsewhere) {
  // 8192 words are enough that words 10 and 4106 both exist. They are 4096 words apart, so their
  // indices differ in bit 12 only.
  std::vector<std::uint64_t> words(8192);
  // Two words swapped, as when an address line is stuck; a value-only pattern would not notice.
  const auto swap = [](std::span<std::uint64_t> written) { std::swap(written[10], written[4106]); };
  const auto fault = PatternPass(PatternFamily::stuckAddress, 0, words, 1, swap, nullptr);
  ASSERT_TRUE(fault.has_value());
  // The fault is reported at word 10, the lower of the two swapped words.
  EXPECT_EQ(fault->index, 10u);
  // The same swap goes unseen by solidBits. The test relies on both swapped words holding equal
  // values under that family.
  EXPECT_EQ(PatternPass(PatternFamily::solidBits, 0, words, 1, swap, nullptr), std::nullopt);
}

TEST(PatternFamilies, AStopIsAskedEveryFewMegabytesAndEndsThePass) {
  // An abort must be seen within a fraction of the agent's 200 ms: a pass asks at least once
  // per 4 MiB it writes or reads, whatever the family.
  // 32 MiB (8 strides) and a bit: a region is rarely a whole number of strides.
  std::vector<std::uint64_t> words((std::size_t{4} << 20) + 1000);
  for (PatternFamily family : kFamilies) {
    // The loops over the whole region: a fill and a check, and the families' steps between.
    const int loops =
        family == PatternFamily::movingInversions || family == PatternFamily::bitFlip ? 4
        : family >= PatternFamily::compareXor && family <= PatternFamily::compareAnd  ? 3
                                                                                      : 2;
    int asked = 0;
    (void)PatternPass(family, 0, words, 3, nullptr, [&asked] {
      ++asked;
      return false;
    });
    // A stop that never fires must still be asked at least 8 times per loop. For example,
    // movingInversions must ask at least 4 × 8 = 32 times.
    EXPECT_GE(asked, loops * 8) << PatternFamilyName(family);
    int calls = 0;
    bool corrupted = false;
    // The stop answers false at its first call and true from its second. The pass must then end
    // without a fault.
    const auto fault = PatternPass(
        family, 0, words, 3, [&corrupted](std::span<std::uint64_t>) { corrupted = true; },
        [&calls] { return ++calls > 1; });
    EXPECT_EQ(fault, std::nullopt) << PatternFamilyName(family);
    // The hook must never have been called, so the pass ended at the stop before handing any
    // written region to the hook.
    EXPECT_FALSE(corrupted) << PatternFamilyName(family) << " went on after the stop";
  }
}

// Statuses 1, 2 and 4, and -1, mean no access and win over everything else, as 2 | 8 shows. 8 and
// 16 mean failing, which wins over 128. 128 alone means self-test errors. 32 and 64 alone still
// count as healthy.
TEST(SmartctlStatus, BitsMapToVerdicts) {
  const struct {
    int status;
    SmartVerdict verdict;
  } cases[] = {
      {0, SmartVerdict::healthy},       {-1, SmartVerdict::cannotAccess},
      {1, SmartVerdict::cannotAccess},  {2, SmartVerdict::cannotAccess},
      {4, SmartVerdict::cannotAccess},  {8, SmartVerdict::failing},
      {16, SmartVerdict::failing},      {128, SmartVerdict::selfTestErrors},
      {32, SmartVerdict::healthy},      {64, SmartVerdict::healthy},
      {8 | 128, SmartVerdict::failing}, {2 | 8, SmartVerdict::cannotAccess},
  };
  // Any mismatch prints the status number that produced it.
  for (const auto& c : cases) EXPECT_EQ(InterpretSmartctlStatus(c.status), c.verdict) << c.status;
}

// A carrier of "0" overrides an "up" operstate, and a trailing newline is ignored. "unknown" takes
// its verdict from carrier "1". "unknown" or "dormant" with an empty carrier stays unknown.
TEST(LinkState, OperstateAndCarrierDecide) {
  const struct {
    const char* operstate;
    const char* carrier;
    LinkVerdict verdict;
  } cases[] = {
      {"up", "1", LinkVerdict::up},
      {"up\n", "", LinkVerdict::up},
      {"down", "0", LinkVerdict::down},
      {"up", "0", LinkVerdict::down},
      {"lowerlayerdown", "", LinkVerdict::down},
      {"unknown", "1", LinkVerdict::up},
      {"unknown", "", LinkVerdict::unknown},
      {"dormant", "", LinkVerdict::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvaluateLink(c.operstate, c.carrier), c.verdict) << c.operstate << "/" << c.carrier;
  }
}

TEST(LoopbackPayload, ExactPayloadOnly) {
  // The payload is built from seed 17 at 512 bytes. Verifying it under seed 18, cut to 500 bytes,
  // or with bit 0 of byte 300 flipped must each fail.
  const std::string payload = LoopbackPayload(17, 512);
  EXPECT_TRUE(VerifyLoopbackPayload(17, 512, payload));
  EXPECT_FALSE(VerifyLoopbackPayload(18, 512, payload));
  EXPECT_FALSE(VerifyLoopbackPayload(17, 512, payload.substr(0, 500)));
  std::string damaged = payload;
  damaged[300] ^= 1;
  EXPECT_FALSE(VerifyLoopbackPayload(17, 512, damaged));
}

}  // namespace
}  // namespace diag::program
