// Escaping text for HTML and for script strings.
#include "platform/escape.h"

#include <cstdio>

namespace platform {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  // The input size is only a starting guess, since each replacement only lengthens the text.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Appends without clearing `out`, so a caller can build one script literal piece by piece.
void AppendScriptString(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        // Escaping < and > keeps text such as </script> from closing the surrounding script
        // element.
        out += "\\x3C";
        break;
      case '>':
        out += "\\x3E";
        break;
      case '&':
        out += "\\x26";
        break;
      case '\'':
        out += "\\x27";
        break;
      default:
        // Only bytes below 0x20 become \xNN (a newline gives \x0A); comparing as unsigned char
        // leaves bytes 0x80 and above, as in multi-byte UTF-8, unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace platform
