// Helpers for composing page text that goes through the server's emit function.
#pragma once

#include <string>
#include <string_view>

namespace pages {

// Appends a text taken from a file or a string table so that it reaches the browser as written:
// every "%" is doubled, because the emit function reads its text as a format.
void AppendInserted(std::string& page, std::string_view text);

}  // namespace pages
