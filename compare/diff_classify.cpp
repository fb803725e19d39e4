// Comparison stage 3: gives every compared line a class number, equal lines one class across
// both files, so that later stages compare lines with one integer comparison.
#include <cstring>

#include "compare/diff_stages.h"

namespace compare::diff {

namespace {

// Bucket counts: primes, so that the rotate-and-add hash spreads over all buckets. The first
// seven suit inputs up to 32749 * 3 line slots; the rest roughly double so that a larger input
// keeps chains short instead of being refused.
constexpr std::size_t kBucketPrimes[] = {
    509,      1021,     2039,      4093,      8191,      16381,      32749,     65521,
    131071,   262139,   524287,    1048573,   2097143,   4194301,    8388593,   16777213,
    33554393, 67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647};

// One entry of the line-class table: class numbers start at 1, next 0 ends a bucket chain.
// One record per class keeps a chain step to a single cache line.
struct EquivClass {
  int next;
  std::uint32_t hash;
  const char* lineStart;
  std::size_t length;
};

std::uint32_t Rotate7(std::uint32_t hash) {
  return (hash << 7) | (hash >> 25);
}

std::uint32_t LineHash(const unsigned char* bytes, std::size_t length) {
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < length; ++i) hash = Rotate7(hash) + bytes[i];
  return hash;
}

// The hashes of two lines at once: each hash is a chain of dependent steps, so walking two
// chains side by side lets the processor overlap them.
void LineHashPair(const unsigned char* a, std::size_t lengthA, const unsigned char* b,
                  std::size_t lengthB, std::uint32_t* hashA, std::uint32_t* hashB) {
  std::uint32_t ha = 0;
  std::uint32_t hb = 0;
  const std::size_t common = lengthA < lengthB ? lengthA : lengthB;
  for (std::size_t i = 0; i < common; ++i) {
    ha = Rotate7(ha) + a[i];
    hb = Rotate7(hb) + b[i];
  }
  for (std::size_t i = common; i < lengthA; ++i) ha = Rotate7(ha) + a[i];
  for (std::size_t i = common; i < lengthB; ++i) hb = Rotate7(hb) + b[i];
  *hashA = ha;
  *hashB = hb;
}

// A well-mixed hash of the text, a word at a time. The rotate-and-add hash alone gives many
// lines that differ only in digits the very same value (a digit's few bits land on another
// position's bits), which piles them into one bucket chain; combined with this, such lines
// spread over the buckets and a chain step rarely needs a text comparison.
inline std::uint32_t Fingerprint(const unsigned char* bytes, std::size_t length) {
  std::uint64_t mix = (length + 1) * 0x9E3779B97F4A7C15ull;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    mix = (mix ^ word) * 0xFF51AFD7ED558CCDull;
    mix ^= mix >> 32;
  }
  std::uint64_t tail = 0;
  for (unsigned shift = 0; i < length; ++i, shift += 8) tail |= std::uint64_t{bytes[i]} << shift;
  mix = (mix ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::uint32_t>(mix ^ (mix >> 29));
}

// The class hash of a line: the rotate-by-7 sum spread by the fingerprint.
std::uint32_t ClassHash(std::uint32_t rotateHash, const unsigned char* bytes, std::size_t length) {
  return rotateHash ^ Fingerprint(bytes, length);
}

// The remainder by a fixed 32-bit divisor with two multiplications instead of a division
// (D. Lemire, O. Kaser, N. Kurz, "Faster Remainder by Direct Computation", 2019): a division
// per line was a visible share of classifying short lines.
class FixedDivisor {
 public:
  explicit FixedDivisor(std::uint32_t divisor)
      : divisor_(divisor), inverse_(~std::uint64_t{0} / divisor + 1) {}
  std::uint32_t remainder(std::uint32_t value) const {
    const std::uint64_t low = inverse_ * value;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * divisor_) >> 64);
  }

 private:
  std::uint32_t divisor_;
  std::uint64_t inverse_;
};

// Equal bytes, a word at a time; lines are short, so a library call would cost more than the
// comparison.
bool SameBytes(const char* a, const char* b, std::size_t length) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
    std::uint64_t wordA;
    std::uint64_t wordB;
    std::memcpy(&wordA, a + i, sizeof wordA);
    std::memcpy(&wordB, b + i, sizeof wordB);
    if (wordA != wordB) return false;
  }
  for (; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// How many lines ahead the lookup loop fetches a line's bucket, then the bucket's first class,
// then that class's text: each stage far enough to hide one memory access.
constexpr int kBucketLookahead = 24;
constexpr int kClassLookahead = 12;
constexpr int kTextLookahead = 4;
constexpr int kBucketRing = 32;
static_assert(kBucketRing > kBucketLookahead && (kBucketRing & (kBucketRing - 1)) == 0);

}  // namespace

std::size_t BucketCountFor(std::size_t classCapacity) {
  for (std::size_t prime : kBucketPrimes) {
    if (prime >= classCapacity / 3) return prime;
  }
  return kBucketPrimes[std::size(kBucketPrimes) - 1];
}

void classifyLines(DiffWork& work) {
  const std::size_t classCapacity = static_cast<std::size_t>(work.text[0].totalLines) +
                                    static_cast<std::size_t>(work.text[1].totalLines) + 1;
  const std::size_t bucketCount = BucketCountFor(classCapacity);
  std::vector<int> buckets(bucketCount, 0);
  // Every bucket count fits 32 bits.
  const FixedDivisor bucketDivisor(static_cast<std::uint32_t>(bucketCount));
  // Entry 0 is unused so that class numbers index the table directly.
  std::vector<EquivClass> table;
  table.reserve(classCapacity + 1);
  table.push_back(EquivClass{0, 0, nullptr, 0});

  for (LoadedText& text : work.text) {
    const int n = text.comparedLines;
    // First pass: the hashes, sequentially; lineClass holds them until the line is classed.
    text.lineClass.resize(static_cast<std::size_t>(n));
    std::uint32_t* hashes = reinterpret_cast<std::uint32_t*>(text.lineClass.data());
    auto bytesOf = [&text](int k) { return reinterpret_cast<const unsigned char*>(text.line(k)); };
    int k = 0;
    for (; k + 1 < n; k += 2) {
      const std::size_t lengthA = text.lineLength(k);
      const std::size_t lengthB = text.lineLength(k + 1);
      std::uint32_t hashA;
      std::uint32_t hashB;
      LineHashPair(bytesOf(k), lengthA, bytesOf(k + 1), lengthB, &hashA, &hashB);
      // The fingerprints while the two lines are still in the nearest cache.
      hashes[k] = ClassHash(hashA, bytesOf(k), lengthA);
      hashes[k + 1] = ClassHash(hashB, bytesOf(k + 1), lengthB);
    }
    if (k < n) {
      hashes[k] =
          ClassHash(LineHash(bytesOf(k), text.lineLength(k)), bytesOf(k), text.lineLength(k));
    }
    // Second pass: the chain walks, with the buckets and classes of later lines fetched early.
    // Each line's bucket is computed once and kept in a small ring for the
    // later stages of the pipeline.
    std::uint32_t ring[kBucketRing];
    auto bucketOf = [&](int line) { return bucketDivisor.remainder(hashes[line]); };
    for (int ahead = 0; ahead < kBucketLookahead && ahead < n; ++ahead) {
      ring[ahead % kBucketRing] = bucketOf(ahead);
    }
    for (k = 0; k < n; ++k) {
      if (k + kBucketLookahead < n) {
        const std::uint32_t bucket = bucketOf(k + kBucketLookahead);
        ring[(k + kBucketLookahead) % kBucketRing] = bucket;
        __builtin_prefetch(&buckets[bucket]);
      }
      if (k + kClassLookahead < n) {
        const int ahead = buckets[ring[(k + kClassLookahead) % kBucketRing]];
        if (ahead != 0) __builtin_prefetch(&table[static_cast<std::size_t>(ahead)]);
      }
      if (k + kTextLookahead < n) {
        const int ahead = buckets[ring[(k + kTextLookahead) % kBucketRing]];
        if (ahead != 0) __builtin_prefetch(table[static_cast<std::size_t>(ahead)].lineStart);
      }
      const std::uint32_t hash = hashes[k];
      const char* start = text.line(k);
      const std::size_t length = text.lineLength(k);
      int& head = buckets[ring[k % kBucketRing]];
      int found = head;
      while (found != 0) {
        const EquivClass& c = table[static_cast<std::size_t>(found)];
        if (c.hash == hash && c.length == length && SameBytes(c.lineStart, start, length)) break;
        found = c.next;
      }
      if (found == 0) {
        found = static_cast<int>(table.size());
        table.push_back(EquivClass{head, hash, start, length});
        head = found;
      }
      text.lineClass[k] = found;
    }
  }
  work.classCount = static_cast<int>(table.size());
}

}  // namespace compare::diff
