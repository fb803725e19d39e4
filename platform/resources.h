// String-table resources compiled into the executable from the UTF-8 text files of resources/.
//
// Reproduced from Windows: tables under language keys (primary language numbers), strings by id;
// a block of 16 ids can be missing for a key; key 0 (neutral) lets the platform choose, here from
// the process locale (LC_ALL, LC_MESSAGES, LANG), else English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resource_data.h"

namespace platform {

enum class ResourceLookup { found, blockMissing };

// The text of `id` under `languageKey` (0 = the process's default key). An empty entry is
// found with an empty text.
ResourceLookup FindStringResource(std::uint16_t languageKey, unsigned id, std::string_view* text);

// The key that key 0 stands for.
std::uint16_t DefaultLanguageKey();

// The tables of a list of sources, parsed once when constructed; FindStringResource looks in the
// compiled-in kStringTableSources. Lines that are not "id=text" with a decimal id up to 65535 are
// ignored; a later line for the same id replaces an earlier one; a leading UTF-8 byte-order mark
// is skipped. Two sources with the same key are merged in list order.
class StringTableSet {
 public:
  explicit StringTableSet(const StringTableSource* sources);

  // The ids of the non-empty entries under `languageKey`, in increasing order.
  std::vector<unsigned> ids(std::uint16_t languageKey) const;

  // As FindStringResource, over these tables.
  ResourceLookup find(std::uint16_t languageKey, unsigned id, std::string_view* text) const;

 private:
  struct Table {
    std::uint16_t languageKey;
    std::vector<std::string> entries;  // indexed by id; absent ids are empty
  };
  std::vector<Table> tables_;
};

// The set parsed from kStringTableSources on first use (thread-safe).
const StringTableSet& CompiledStringTables();

}  // namespace platform
