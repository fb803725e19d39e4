// The language tables of the diagnostics program, compiled in from diagprogram/strings at build
// time: one UTF-8 source per language, keyed like the agent's own string tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag::program {

struct TextTableSource {
  std::uint16_t languageKey;   // 0 ends the list
  const unsigned char* bytes;  // null ends the list
  std::size_t size;
};

extern const TextTableSource kTextTableSources[];

}  // namespace diag::program
