// The string-table sources compiled in from resources/strings (generated at build time).
//
// Each source is the UTF-8 text of one language's table: lines "id=text" (the text runs to the
// end of the line, trailing blanks included); lines starting with "#" and blank lines are ignored;
// ids that do not occur are empty entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct StringTableSource {
  std::uint16_t languageKey;  // 0 ends the list
  const unsigned char* bytes;
  std::size_t size;
};

extern const StringTableSource kStringTableSources[];

}  // namespace platform
