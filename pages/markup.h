// Helpers for composing page text that goes through the server's emit function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace pages {

// What a handler emits instead of its text: one blank, never an empty text.
inline constexpr const char* kBlank = " ";

// Appends a text taken from a file or a string table so that it reaches the browser as written:
// every "%" is doubled, because the emit function reads its text as a format.
void AppendInserted(std::string& page, std::string_view text);

// Appends a text from a file (an exchange file, a log) as HTML text or a quoted attribute value:
// & < > " ' become character references (a device title cannot add markup or end an
// attribute) and every "%" is doubled. A text without those characters comes out as it is.
void AppendHtmlText(std::string& page, std::string_view text);

// Appends the localized string `id` in the page language, its "%" doubled.
void AppendPageString(std::string& page, unsigned id);

// As AppendInserted, for a text that stands inside a quoted script literal: quotes, backslashes
// and line breaks are escaped, so a translation with an apostrophe cannot break the script.
void AppendScriptText(std::string& page, std::string_view text);
void AppendPageStringForScript(std::string& page, unsigned id);

// As AppendInserted, for a text that stands inside a quoted attribute value.
void AppendAttributeText(std::string& page, std::string_view text);
void AppendPageStringForAttribute(std::string& page, unsigned id);

// Emits `text` once and gives the handler's result, 1.
int EmitText(std::uintptr_t context, platform::TagEmitFn emit, const char* text);
inline int EmitText(std::uintptr_t context, platform::TagEmitFn emit, const std::string& text) {
  return EmitText(context, emit, text.c_str());
}

// A value of a profile file: at most 511 characters, empty when the key is missing or empty.
std::string ReadValue(std::string_view section, std::string_view key, std::string_view file);

// The text-to-integer rule of the exchange files: leading blanks, an optional sign, then digits
// up to the first other character; no digits give 0. Saturates instead of overflowing.
long long ParseInteger(std::string_view text);

}  // namespace pages
