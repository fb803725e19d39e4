// Helpers for composing page text.
#include "pages/markup.h"

#include <limits>

#include "platform/profile.h"
#include "web/strings.h"

namespace pages {

void AppendInserted(std::string& page, std::string_view text) {
  for (char c : text) {
    page += c;
    if (c == '%') page += '%';
  }
}

void AppendPageString(std::string& page, unsigned id) {
  AppendInserted(page, web::PageString(id));
}

int EmitText(std::uintptr_t context, platform::TagEmitFn emit, const char* text) {
  emit(context, text);
  return 1;
}

std::string ReadValue(std::string_view section, std::string_view key, std::string_view file) {
  return platform::ReadProfileString(section, key, file, 512);
}

long long ParseInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 10 - 9;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < kLimit) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace pages
