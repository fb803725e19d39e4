// Escaping text for where it lands in a page: HTML text and attribute values, and the inside of
// a script's string literal. Text without the characters named below comes out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with & < > " ' replaced by character references: safe as HTML text and as a quoted
// attribute value.
std::string EscapeHtml(std::string_view text);

// Appends `text` as the inside of a quoted script string (either quote) that is also safe inside
// an HTML script element: " \ ' < > & and control characters are written as escapes.
void AppendScriptString(std::string& out, std::string_view text);

}  // namespace platform
