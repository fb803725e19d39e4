// The diagnostics program's test kernels: known answers hold, and injected faults are caught.
#include "diagprogram/kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace diag::program {
namespace {

TEST(Crc32, BothPathsGiveTheKnownAnswers) {
  const char* check = "123456789";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(check), 9);
  EXPECT_EQ(Crc32Table(data), 0xCBF43926u);
  EXPECT_EQ(Crc32Bitwise(data), 0xCBF43926u);
  EXPECT_EQ(Crc32Table({}), 0u);
}

TEST(ProcessorKernels, PassWithoutFault) {
  EXPECT_EQ(ArithmeticPass(0, nullptr), std::nullopt);
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(ChecksumPass(buffer, 7, nullptr), std::nullopt);
}

TEST(ProcessorKernels, ArithmeticCatchesAWrongResult) {
  // A wrong computation (another seed) and a flipped result bit both fail.
  EXPECT_NE(ArithmeticPass(1, nullptr), std::nullopt);
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const auto failure =
        ArithmeticPass(0, [slot](std::span<std::uint64_t> results) { results[slot] ^= 1u << 9; });
    ASSERT_TRUE(failure.has_value()) << "result " << slot;
    EXPECT_NE(failure->find("expected"), std::string::npos);
  }
}

TEST(ProcessorKernels, ChecksumCatchesACorruptedBuffer) {
  std::vector<std::uint8_t> buffer(4096);
  const auto failure =
      ChecksumPass(buffer, 3, [](std::span<std::uint8_t> bytes) { bytes[1234] ^= 0x10; });
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("checksum"), std::string::npos);
}

struct PatternCase {
  const char* name;
  std::optional<MemoryFault> (*run)(std::span<std::uint64_t>, const Corruptor&);
};

const PatternCase kPatterns[] = {
    {"walking bits",
     [](std::span<std::uint64_t> words, const Corruptor& corrupt) {
       return WalkingBitsPass(words, 5, corrupt, nullptr);
     }},
    {"own address",
     [](std::span<std::uint64_t> words, const Corruptor& corrupt) {
       return OwnAddressPass(words, 0xAAAA, corrupt, nullptr);
     }},
    {"random",
     [](std::span<std::uint64_t> words, const Corruptor& corrupt) {
       return RandomPatternPass(words, 99, corrupt, nullptr);
     }},
};

TEST(MemoryPatterns, CleanBufferPasses) {
  std::vector<std::uint64_t> words(10000);
  for (const PatternCase& pattern : kPatterns) {
    EXPECT_EQ(pattern.run(words, nullptr), std::nullopt) << pattern.name;
  }
}

TEST(MemoryPatterns, EachPatternFindsAFlippedBitAndReportsWhere) {
  std::vector<std::uint64_t> words(10000);
  for (const PatternCase& pattern : kPatterns) {
    std::uint64_t before = 0;
    const auto fault = pattern.run(words, [&before](std::span<std::uint64_t> written) {
      before = written[4321];
      written[4321] ^= std::uint64_t{1} << 33;
    });
    ASSERT_TRUE(fault.has_value()) << pattern.name;
    EXPECT_EQ(fault->index, 4321u) << pattern.name;
    EXPECT_EQ(fault->expected, before) << pattern.name;
    EXPECT_EQ(fault->found, before ^ (std::uint64_t{1} << 33)) << pattern.name;
  }
}

TEST(MemoryPatterns, OwnAddressCatchesAMisdirectedWrite) {
  // Two words swapped, as when an address line is stuck: each holds a valid pattern value.
  std::vector<std::uint64_t> words(4096);
  const auto fault = OwnAddressPass(
      words, 0, [](std::span<std::uint64_t> written) { std::swap(written[100], written[2148]); },
      nullptr);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->index, 100u);
}

TEST(MemoryPatterns, StopEndsThePassWithoutAFault) {
  std::vector<std::uint64_t> words(1u << 20);
  bool corrupted = false;
  const auto fault = RandomPatternPass(
      words, 1, [&corrupted](std::span<std::uint64_t>) { corrupted = true; }, [] { return true; });
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_FALSE(corrupted);
}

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
  for (const auto& c : cases) EXPECT_EQ(InterpretSmartctlStatus(c.status), c.verdict) << c.status;
}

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
