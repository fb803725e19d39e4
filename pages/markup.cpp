// Helpers for composing page text.
#include "pages/markup.h"

namespace pages {

void AppendInserted(std::string& page, std::string_view text) {
  for (char c : text) {
    page += c;
    if (c == '%') page += '%';
  }
}

}  // namespace pages
