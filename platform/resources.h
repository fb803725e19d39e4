// String-table resources compiled into the executable from the UTF-8 text files of resources/.
//
// Reproduced from Windows: tables under language keys (primary language numbers), strings by id;
// a block of 16 ids can be missing for a key; key 0 (neutral) lets the platform choose, here from
// the process locale (LC_ALL, LC_MESSAGES, LANG), else English.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

enum class ResourceLookup { found, blockMissing };

// The text of `id` under `languageKey` (0 = the process's default key). An empty entry is
// found with an empty text.
ResourceLookup FindStringResource(std::uint16_t languageKey, unsigned id, std::string_view* text);

// The key that key 0 stands for.
std::uint16_t DefaultLanguageKey();

}  // namespace platform
