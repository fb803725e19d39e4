// Comparison stage 1: reads each input file whole, in text mode, and normalises its end.
#include <cstring>

#include "compare/diff_stages.h"
#include "platform/files.h"

namespace compare::diff {

namespace {

// The first read asks for this much; the buffer then doubles whenever it is full, so a file
// of n bytes costs about log2(n / 8192) reallocations (in place for large blocks).
constexpr std::size_t kFirstReadBytes = 8192;
// Room after the data for an appended line feed and a four-byte zero sentinel.
constexpr std::size_t kEndRoom = 5;
constexpr char kEndOfFileByte = 0x1A;  // Ctrl-Z ends a text-mode file

// Text mode: stops at the first Ctrl-Z and reads every CR LF as LF. Returns the new length.
std::size_t ApplyTextMode(char* data, std::size_t length) {
  if (const void* eof = std::memchr(data, kEndOfFileByte, length)) {
    length = static_cast<std::size_t>(static_cast<const char*>(eof) - data);
  }
  char* cr = static_cast<char*>(std::memchr(data, '\r', length));
  if (cr == nullptr) return length;
  char* out = cr;
  const char* in = cr;
  const char* end = data + length;
  while (in < end) {
    const char* nextCr = static_cast<const char*>(std::memchr(in, '\r', end - in));
    if (nextCr == nullptr) nextCr = end;
    std::size_t run = static_cast<std::size_t>(nextCr - in);
    std::memmove(out, in, run);
    out += run;
    in = nextCr;
    if (in < end) {
      // A CR is dropped only when a LF follows it.
      if (in + 1 < end && in[1] == '\n') {
        ++in;
      } else {
        *out++ = *in++;
      }
    }
  }
  return static_cast<std::size_t>(out - data);
}

bool ReadText(std::FILE* file, LoadedText& text) {
  std::size_t capacity = kFirstReadBytes;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  if (buffer == nullptr) return false;
  std::size_t count = 0;
  for (;;) {
    if (count == capacity) {
      char* grown = static_cast<char*>(std::realloc(buffer, capacity * 2));
      if (grown == nullptr) {
        std::free(buffer);
        return false;
      }
      buffer = grown;
      capacity *= 2;
    }
    std::size_t got = std::fread(buffer + count, 1, capacity - count, file);
    if (got == 0) break;
    count += got;
  }
  count = ApplyTextMode(buffer, count);
  // Shrink to the data plus the end room; realloc keeps the bytes.
  char* exact = static_cast<char*>(std::realloc(buffer, count + kEndRoom));
  if (exact == nullptr) {
    if (capacity < count + kEndRoom) {
      std::free(buffer);
      return false;
    }
    exact = buffer;
  }
  text.buffer = exact;
  text.capacity = count + kEndRoom;
  text.byteCount = count;
  if (count > 0 && exact[count - 1] != '\n') {
    exact[text.byteCount++] = '\n';
    text.missingNewline = true;
  }
  std::memset(exact + text.byteCount, 0, 4);
  return true;
}

}  // namespace

bool loadTexts(DiffWork& work, std::string_view leftPath, std::string_view rightPath) {
  std::FILE* left = platform::OpenFile(leftPath, "rb");
  std::FILE* right = platform::OpenFile(rightPath, "rb");
  bool ok = left != nullptr && right != nullptr;
  if (ok) ok = ReadText(left, work.text[0]) && ReadText(right, work.text[1]);
  if (left != nullptr && std::fclose(left) != 0) ok = false;
  if (right != nullptr && std::fclose(right) != 0) ok = false;
  return ok;
}

}  // namespace compare::diff
