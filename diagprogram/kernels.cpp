// Test kernels: pure computations with known answers and pattern checks.
#include "diagprogram/kernels.h"

#include <array>
#include <bit>
#include <cstdio>

namespace diag::program {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u;

// Entry i is the register after shifting the eight bits of byte i through the polynomial, so
// Crc32Table handles a whole byte with one lookup.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ kCrcPolynomial : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Advances `state` by reference, so successive calls from one starting state always give the same
// sequence. FillBytes and LoopbackPayload rely on this to regenerate identical data from a seed.
constexpr std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Sizes chosen so one pass takes about a millisecond: the run loop can check its deadline and
// abort flag often.
constexpr std::uint64_t kMixRounds = 20000;
constexpr std::uint64_t kSieveLimit = 20000;
constexpr std::uint64_t kSeriesTerms = 20000;

struct ArithmeticResults {
  std::array<std::uint64_t, 4> values{};
};

// Being constexpr, this runs in the compiler with seed 0 to give kArithmeticAnswers. At run time
// it repeats the same work on the processor, and any nonzero seed shifts the start of every chain.
constexpr ArithmeticResults ComputeArithmetic(std::uint64_t seed) {
  ArithmeticResults results;
  // Multiply, shift and xor chain.
  std::uint64_t state = 0x1234567u + seed;
  std::uint64_t mix = 0;
  for (std::uint64_t i = 0; i < kMixRounds; ++i) mix ^= SplitMix(state) + (mix << 7) + (mix >> 3);
  results.values[0] = mix;
  // Division and remainder.
  std::uint64_t quotients = seed;
  for (std::uint64_t i = 1; i < kMixRounds; ++i) {
    quotients += (0xFFFFFFFFFFFFull + i * 977) / i + (0xFFFFFFFFull * i) % (i + 13);
  }
  results.values[1] = quotients;
  // Prime count by trial division: 2262 primes lie below 20000.
  std::uint64_t primes = 0;
  // The seed moves the start of the range, so only seed 0 counts from 2.
  for (std::uint64_t n = 2 + seed; n < kSieveLimit; ++n) {
    bool prime = true;
    for (std::uint64_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) ++primes;
  }
  results.values[2] = primes;
  // Floating point: the partial sum of 1/k^2, compared bit for bit.
  double sum = static_cast<double>(seed);
  for (std::uint64_t k = 1; k <= kSeriesTerms; ++k) {
    const double x = static_cast<double>(k);
    sum += 1.0 / (x * x);
  }
  // Stores the double's bit pattern so the comparison is exact, with no tolerance.
  results.values[3] = std::bit_cast<std::uint64_t>(sum);
  return results;
}

constexpr ArithmeticResults kArithmeticAnswers = ComputeArithmetic(0);
static_assert(kArithmeticAnswers.values[2] == 2262, "prime count below 20000");

constexpr std::array<const char*, 4> kArithmeticNames{"integer mix", "division", "prime count",
                                                      "floating point series"};

// Each generated word supplies up to eight bytes, lowest first. A 10-byte buffer takes one whole
// word and the two low bytes of the next.
void FillBytes(std::span<std::uint8_t> buffer, std::uint64_t seed) {
  std::uint64_t state = seed;
  std::size_t i = 0;
  while (i < buffer.size()) {
    std::uint64_t word = SplitMix(state);
    for (int b = 0; b < 8 && i < buffer.size(); ++b, ++i) {
      buffer[i] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::uint32_t Crc32Table(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // Starts from all ones and inverts at the end. One lookup replaces the eight shift steps per
  // byte of Crc32Bitwise.
  for (std::uint8_t byte : data) crc = kCrcTable[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::uint32_t Crc32Bitwise(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::optional<std::string> ArithmeticPass(std::uint64_t seed, const Corruptor& corrupt) {
  ArithmeticResults results = ComputeArithmetic(seed);
  if (corrupt) corrupt(results.values);
  // Reports only the first value that differs, in the order of kArithmeticNames.
  for (std::size_t i = 0; i < results.values.size(); ++i) {
    if (results.values[i] != kArithmeticAnswers.values[i]) {
      return std::string(kArithmeticNames[i]) + " expected " + Hex(kArithmeticAnswers.values[i]) +
             " found " + Hex(results.values[i]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ChecksumPass(std::span<std::uint8_t> buffer, std::uint64_t seed,
                                        const ByteCorruptor& corrupt) {
  static constexpr std::uint8_t kCheckVector[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // Checks both CRC paths against the nine-byte vector before the buffer is filled, so a broken
  // path fails on its own.
  if (Crc32Table(kCheckVector) != 0xCBF43926u || Crc32Bitwise(kCheckVector) != 0xCBF43926u) {
    return std::string("known vector checksum wrong");
  }
  FillBytes(buffer, seed);
  // The reference CRC is taken before `corrupt` runs, so any change made there shows as a mismatch
  // in both recomputed CRCs.
  const std::uint32_t fresh = Crc32Table(buffer);
  if (corrupt) corrupt(buffer);
  const std::uint32_t table = Crc32Table(buffer);
  const std::uint32_t bitwise = Crc32Bitwise(buffer);
  if (table != fresh || bitwise != fresh) {
    return "buffer checksum expected " + Hex(fresh) + " found " + Hex(table) + "/" + Hex(bitwise);
  }
  return std::nullopt;
}

SmartVerdict InterpretSmartctlStatus(int exitStatus) {
  // A negative status means no exit status to read. The bits are then tested in order, so 0x0C,
  // which has an access bit and a failing bit, reads as cannotAccess.
  if (exitStatus < 0) return SmartVerdict::cannotAccess;
  // Bits 0 to 2: the command line, the device open or the SMART command failed.
  if (exitStatus & 0x07) return SmartVerdict::cannotAccess;
  // Bit 3: the drive says it is failing; bit 4: pre-failure attributes at or below threshold.
  if (exitStatus & 0x18) return SmartVerdict::failing;
  // Bit 7: the self-test log records errors.
  if (exitStatus & 0x80) return SmartVerdict::selfTestErrors;
  return SmartVerdict::healthy;
}

LinkVerdict EvaluateLink(std::string_view operstate, std::string_view carrier) {
  // Trims the trailing newline sysfs puts on operstate. The carrier text is not trimmed because
  // only its first character is read.
  while (!operstate.empty() && (operstate.back() == '\n' || operstate.back() == ' ')) {
    operstate.remove_suffix(1);
  }
  // A carrier of '0' outranks any operstate. Operstate "unknown" with carrier "1\n" gives up, and
  // "dormant" with an empty carrier gives unknown.
  if (!carrier.empty() && carrier.front() == '0') return LinkVerdict::down;
  if (operstate == "down" || operstate == "lowerlayerdown" || operstate == "notpresent") {
    return LinkVerdict::down;
  }
  if (operstate == "up") return LinkVerdict::up;
  if (!carrier.empty() && carrier.front() == '1') return LinkVerdict::up;
  return LinkVerdict::unknown;
}

std::string LoopbackPayload(std::uint32_t sequence, std::size_t size) {
  // A payload is at least 8 bytes. The first four hold the sequence, lowest byte first, and each
  // later byte is the low byte of one generator step seeded from the sequence.
  std::string payload(size < 8 ? 8 : size, '\0');
  std::uint64_t state = 0xA5A5A5A5u ^ sequence;
  for (std::size_t i = 0; i < 4; ++i) payload[i] = static_cast<char>(sequence >> (8 * i));
  for (std::size_t i = 4; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(SplitMix(state) & 0xFF);
  }
  return payload;
}

bool VerifyLoopbackPayload(std::uint32_t sequence, std::size_t size, std::string_view received) {
  // Regenerates the expected payload, so a size under 8 still expects exactly 8 bytes.
  return received == LoopbackPayload(sequence, size);
}

}  // namespace diag::program
