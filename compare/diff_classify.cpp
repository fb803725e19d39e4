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

// The line-class table: class numbers start at 1, 0 ends a bucket chain.
struct EquivClassTable {
  std::vector<int> next;
  std::vector<std::uint32_t> hash;
  std::vector<const char*> lineStart;
  std::vector<std::size_t> length;
};

std::uint32_t LineHash(const unsigned char* bytes, std::size_t length) {
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < length; ++i) hash = ((hash << 7) | (hash >> 25)) + bytes[i];
  return hash;
}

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
  EquivClassTable table;
  // Entry 0 is unused so that class numbers index the table directly.
  table.next.reserve(classCapacity + 1);
  table.hash.reserve(classCapacity + 1);
  table.lineStart.reserve(classCapacity + 1);
  table.length.reserve(classCapacity + 1);
  table.next.push_back(0);
  table.hash.push_back(0);
  table.lineStart.push_back(nullptr);
  table.length.push_back(0);

  for (LoadedText& text : work.text) {
    text.lineClass.resize(static_cast<std::size_t>(text.comparedLines));
    for (int k = 0; k < text.comparedLines; ++k) {
      const char* start = text.line(k);
      const std::size_t length = text.lineLength(k);
      const std::uint32_t hash = LineHash(reinterpret_cast<const unsigned char*>(start), length);
      int& head = buckets[hash % bucketCount];
      int found = head;
      while (found != 0 && !(table.hash[found] == hash && table.length[found] == length &&
                             std::memcmp(table.lineStart[found], start, length) == 0)) {
        found = table.next[found];
      }
      if (found == 0) {
        found = static_cast<int>(table.next.size());
        table.next.push_back(head);
        table.hash.push_back(hash);
        table.lineStart.push_back(start);
        table.length.push_back(length);
        head = found;
      }
      text.lineClass[k] = found;
    }
  }
  work.classCount = static_cast<int>(table.next.size());
}

}  // namespace compare::diff
