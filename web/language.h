// The language of a request: the page language chosen from "LANG=" and the diagnostics program's
// language argument, both written into state::languageState.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Sets languageArgument and pageLanguage from the "LANG=" code of the parameter text.
void ApplyRequestLanguage(std::string_view parameters);
void MapDiagnosticsLanguage(std::string_view code, std::string* languageArgument);
void SelectPageLanguage(std::string_view code);

}  // namespace web
