// Test kernels: pure computations with known answers and pattern checks, free of I/O, so that
// each can be driven with an injected fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace diag::program {

// Called between producing data and verifying it; tests use it to inject a fault. May be empty.
using Corruptor = std::function<void(std::span<std::uint64_t>)>;
using ByteCorruptor = std::function<void(std::span<std::uint8_t>)>;

// CRC-32 (IEEE, reflected), table driven and bit by bit: two independent paths to one answer.
std::uint32_t Crc32Table(std::span<const std::uint8_t> data);
std::uint32_t Crc32Bitwise(std::span<const std::uint8_t> data);

// Processor arithmetic: integer, division, prime sieve and floating-point work whose answers are
// computed at compile time. `seed` must be 0 at run time; any other value gives a wrong answer
// (the caller passes a volatile zero so the compiler cannot fold the work away). The results
// pass through `corrupt` before they are compared. Empty when correct, else what differed.
std::optional<std::string> ArithmeticPass(std::uint64_t seed, const Corruptor& corrupt);

// Processor checksum: fills `buffer` from a generator, checks the CRC of the known vector
// "123456789", then checks that the table and bitwise CRC of the buffer agree with each other
// and with the CRC of the same data regenerated; `corrupt` runs after the fill.
std::optional<std::string> ChecksumPass(std::span<std::uint8_t> buffer, std::uint64_t seed,
                                        const ByteCorruptor& corrupt);

struct MemoryFault {
  std::size_t index = 0;
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
};

// Stops a memory pass early (without a fault) when it answers true; asked every few megabytes.
using StopCheck = std::function<bool()>;

// What the drive self-test tool's exit status says (its bit mask).
enum class SmartVerdict { healthy, cannotAccess, failing, selfTestErrors };
SmartVerdict InterpretSmartctlStatus(int exitStatus);

// Link state from the interface's operstate and carrier texts.
enum class LinkVerdict { up, down, unknown };
LinkVerdict EvaluateLink(std::string_view operstate, std::string_view carrier);

// A datagram of the loopback test: a sequence number and a pattern derived from it.
std::string LoopbackPayload(std::uint32_t sequence, std::size_t size);
// True when `received` is exactly the payload of `sequence` of `size` bytes.
bool VerifyLoopbackPayload(std::uint32_t sequence, std::size_t size, std::string_view received);

}  // namespace diag::program
