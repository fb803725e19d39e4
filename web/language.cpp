// The language of a request: the page language chosen from "LANG=" and the diagnostics program's
// language argument.
#include "web/language.h"

#include <string>

#include "state/strings.h"

namespace web {

namespace {

constexpr std::size_t kMaxLanguageArgument = 31;

struct LanguageRow {
  std::string_view codePrefix;
  std::uint16_t pageLanguageKey;
  std::string_view diagnosticsCode;
};

// Searched in order. Row 0 never matches an upper-cased code; it holds the fall-back values.
constexpr LanguageRow kLanguageTable[] = {
    {"Undefined", 9, "EN"}, {"EN", 9, "EN"},  {"DE", 7, "GR"},  {"FR", 12, "FR"}, {"ES", 10, "LA"},
    {"NL", 19, "NL"},       {"PT", 22, "BR"}, {"SV", 29, "SE"}, {"JA", 17, "JP"},
};
static_assert(std::size(kLanguageTable) == 9);

const LanguageRow& LanguageRowFor(std::string_view code) {
  for (const LanguageRow& row : kLanguageTable) {
    if (code.starts_with(row.codePrefix)) return row;
  }
  return kLanguageTable[0];
}

}  // namespace

void MapDiagnosticsLanguage(std::string_view code, std::string* languageArgument) {
  std::string argument = "-l";
  argument += LanguageRowFor(code).diagnosticsCode;
  if (argument.size() > kMaxLanguageArgument) argument.resize(kMaxLanguageArgument);
  *languageArgument = argument;
}

void SelectPageLanguage(std::string_view code) {
  state::languageState.pageLanguage = LanguageRowFor(code).pageLanguageKey;
}

void ApplyRequestLanguage(std::string_view parameters) {
  constexpr std::string_view kLangWord = "LANG=";
  std::string_view code;
  if (std::size_t at = parameters.find(kLangWord); at != std::string_view::npos) {
    code = parameters.substr(at + kLangWord.size());
    // Only ";" ends the code: matching looks at its beginning, so "&URL=..." does no harm.
    code = code.substr(0, code.find(';'));
  }
  MapDiagnosticsLanguage(code, &state::languageState.languageArgument);
  SelectPageLanguage(code);
}

}  // namespace web
