// Fuzz target: URL decoding of any text, checked against a plain reference decoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/request_parameters.h"

namespace {

// Maps one character to its hexadecimal value, either case: '7' gives 7, 'b' and 'B' give 11, and
// anything else gives -1.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All or nothing: none on a "%" without two hexadecimal digits or on "%00".
std::optional<std::string> Reference(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Fewer than two characters follow the "%": in "a%4" (size 3) the "%" is at 1, and 1 + 2 >=
      // 3 gives none.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = Hex(text[i + 1]);
      const int low = Hex(text[i + 2]);
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
      // "%4A" gives 4 * 16 + 10 = 74.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string text = original;
  const bool decoded = web::RequestParameters::urlDecode(&text);
  const std::optional<std::string> expected = Reference(original);
  FUZZ_CHECK(decoded == expected.has_value());
  // A decode that fails must leave the text exactly as it was received.
  FUZZ_CHECK(text == (decoded ? *expected : original));
  // Every input byte, including those above 0x7F, must get the same digit value from the library
  // as from Hex.
  for (unsigned char c : original) {
    FUZZ_CHECK(web::RequestParameters::hexDigitValue(static_cast<char>(c)) ==
               Hex(static_cast<char>(c)));
  }
  return 0;
}
