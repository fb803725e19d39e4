// Localized strings: loading by id in the page language with the fall-back to English.
#include "state/strings.h"

#include <cstring>

#include "platform/resources.h"
#include "platform/utf8.h"

namespace state {

LanguageState languageState;

namespace {

constexpr std::uint16_t kEnglishKey = 9;
// Loaded texts use at most 511 bytes of a 512-byte buffer.
constexpr std::size_t kMaxLoadedBytes = 511;

}  // namespace

int LoadStringFromTables(const platform::StringTableSet& tables, std::uint16_t languageKey,
                         unsigned id, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  std::string_view text;
  if (tables.find(languageKey, id, &text) == platform::ResourceLookup::blockMissing) return 1;
  // The texts are stored as UTF-8, the agent's output code page, so the conversion only checks
  // them: an empty entry, a text over the limit or one that is not valid UTF-8 yields nothing.
  if (text.empty() || text.size() > kMaxLoadedBytes || !platform::IsValidUtf8(text)) return 4;
  if (buffer == nullptr || size <= 0) return 4;
  // At most size - 1 bytes, and never half a character: back off to the last character start.
  std::size_t count = std::min(text.size(), static_cast<std::size_t>(size - 1));
  while (count > 0 && count < text.size() && platform::IsUtf8Continuation(text[count])) {
    --count;
  }
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return 0;
}

int LoadStringForLanguage(std::uint16_t languageKey, unsigned id, char* buffer, int size) {
  return LoadStringFromTables(platform::CompiledStringTables(), languageKey, id, buffer, size);
}

void LoadPageString(unsigned id, char* buffer, int size) {
  (void)LoadStringForLanguage(languageState.pageLanguage, id, buffer, size);
  if (buffer != nullptr && size > 0 && buffer[0] == '\0') {
    (void)LoadStringForLanguage(kEnglishKey, id, buffer, size);
  }
}

void LoadNeutralString(unsigned id, char* buffer, int size) {
  (void)LoadStringForLanguage(0, id, buffer, size);
  if (buffer != nullptr && size > 0 && buffer[0] == '\0') {
    (void)LoadStringForLanguage(kEnglishKey, id, buffer, size);
  }
}

const char* PageString(unsigned id) {
  LoadPageString(id, languageState.textBuffer, sizeof languageState.textBuffer);
  return languageState.textBuffer;
}

}  // namespace state
