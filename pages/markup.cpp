// Helpers for composing page text.
#include "pages/markup.h"

#include <limits>

#include "platform/escape.h"
#include "platform/profile.h"
#include "state/strings.h"

namespace pages {

// Each "%" is doubled so that the emit function's format reading prints it as written. For
// example, "50%" becomes "50%%". An empty text appends nothing.
void AppendInserted(std::string& page, std::string_view text) {
  for (char c : text) {
    page += c;
    if (c == '%') page += '%';
  }
}

void AppendHtmlText(std::string& page, std::string_view text) {
  AppendInserted(page, platform::EscapeHtml(text));
}

void AppendPageString(std::string& page, unsigned id) {
  AppendInserted(page, state::PageString(id));
}

// Works in one pass, one character at a time, and changes only the listed characters. For example,
// it's "ok" becomes it\'s \"ok\", and "</b>" becomes "<\/b>".
void AppendScriptText(std::string& page, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
      case '\'':
      case '"':
        page += '\\';
        page += c;
        break;
      case '\n':
        page += "\\n";
        break;
      case '\r':
        page += "\\r";
        break;
      case '%':
        page += "%%";
        break;
      case '/':
        // "</script>" inside a literal would end the script element.
        if (i > 0 && text[i - 1] == '<') page += '\\';
        page += c;
        break;
      default:
        page += c;
    }
  }
}

void AppendPageStringForScript(std::string& page, unsigned id) {
  AppendScriptText(page, state::PageString(id));
}

// Only the two quote characters and "%" change, so the text cannot close the quoted value; & < and
// > pass through as they are.
void AppendAttributeText(std::string& page, std::string_view text) {
  for (char c : text) {
    if (c == '"') {
      page += "&quot;";
    } else if (c == '\'') {
      page += "&#39;";
    } else if (c == '%') {
      page += "%%";
    } else {
      page += c;
    }
  }
}

void AppendPageStringForAttribute(std::string& page, unsigned id) {
  AppendAttributeText(page, state::PageString(id));
}

// Returns 1 whatever emit does with the text.
int EmitText(std::uintptr_t context, platform::TagEmitFn emit, const char* text) {
  emit(context, text);
  return 1;
}

std::string ReadValue(std::string_view section, std::string_view key, std::string_view file) {
  // 512 is the size limit handed to ReadProfileString.
  return platform::ReadProfileString(section, key, file, 512);
}

// For example, " \t-42x" skips both blanks, takes the sign, reads 42 and stops at 'x', giving -42.
// A lone "+" or "abc" gives 0.
long long ParseInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // value * 10 + digit would pass kMax exactly when value > (kMax - digit) / 10. In that case
    // value is pinned at kMax and stays there for every later digit. A saturated negative text
    // therefore gives -kMax.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace pages
