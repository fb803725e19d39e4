// The text-to-integer rule the exchange files use: blanks, an optional sign, decimal digits.
#pragma once

#include <cstdint>
#include <string_view>

namespace diag {

// Reads like atoi (leading white space, optional sign, digits up to the first other character;
// no digits gives 0) but wraps modulo 2^32 instead of overflowing, so no file content is
// undefined behaviour.
inline std::int32_t ReadDecimal(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  std::uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10u + static_cast<std::uint32_t>(text[at] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

}  // namespace diag
