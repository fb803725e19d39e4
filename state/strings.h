// Localized strings: the language state a request sets, and strings loaded by id in the page
// language with the fall-back to English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
class StringTableSet;
}

namespace state {

// Written by the dispatcher's language choice (web/language.h) under the page lock; read by the
// handlers of the same page and by the launch (the "-l" argument). textBuffer is the handlers'
// shared string buffer: it holds the text of the latest PageString call only.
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

}  // namespace state
