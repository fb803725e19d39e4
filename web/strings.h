// Localized strings: the page language chosen from "LANG=", the diagnostics program's language
// argument, and strings loaded by id with the fall-back to English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
class StringTableSet;
}

namespace web {

struct LanguageState {
  std::uint16_t pageLanguage = 0;  // 0: neutral, until a request applies a language
  std::string languageArgument;    // "-l" + code, at most 31 characters; empty until applied
  char textBuffer[512] = {};       // the handlers' shared string buffer
};

extern LanguageState languageState;

// 0 on success; 1 block missing for the key; 2 cannot be loaded; 3 cannot be locked; 4 the
// entry is empty or its text needs more than 511 bytes. The buffer is emptied first and stays
// empty on every failure; on success at most size - 1 bytes are copied, never part of a UTF-8
// character, and the buffer is terminated.
int LoadStringForLanguage(std::uint16_t languageKey, unsigned id, char* buffer, int size);
// LoadStringForLanguage over the given tables instead of the compiled-in ones (for tests that
// need a table of their own).
int LoadStringFromTables(const platform::StringTableSet& tables, std::uint16_t languageKey,
                         unsigned id, char* buffer, int size);
// The page language, then English (key 9).
void LoadPageString(unsigned id, char* buffer, int size);
// Key 0, then English.
void LoadNeutralString(unsigned id, char* buffer, int size);
// LoadPageString into languageState.textBuffer; returns the buffer.
const char* PageString(unsigned id);

// Sets languageArgument and pageLanguage from the "LANG=" code of the parameter text.
void ApplyRequestLanguage(std::string_view parameters);
void MapDiagnosticsLanguage(std::string_view code, std::string* languageArgument);
void SelectPageLanguage(std::string_view code);

}  // namespace web
