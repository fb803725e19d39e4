// Template expansion for the HTTP server: "<!." + name + ">" tags replaced by what the handed tag
// table's handlers emit, and the server's own tags expanded in the template and in that output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace platform::http {

// Appends the value of the server's own tag `name` to `out` and returns true, or returns false
// when `name` is not one of the server's tags.
using ServerTagLookup = std::function<bool(std::string_view name, std::string& out)>;

// Appends `text` under the emit rule: "%%" gives one "%", any other "%" passes unchanged.
void AppendEmitted(std::string& out, std::string_view text);

// Appends `text` with every server tag replaced by its value; other text is kept as it is.
void ExpandServerTags(std::string_view text, const ServerTagLookup& server, std::string& out);

enum class ExpandResult { kDone, kTooLarge, kHandlerFailed };

// Appends the expansion of `text` to `out`: a tag named in `table` (exact, case-sensitive) is
// replaced by what its handler emits, server tags by their values, any other tag stays as it is.
// Handlers run on the calling thread; one that does not emit contributes nothing. Stops with
// kTooLarge once `out` would grow beyond `limit` bytes, and with kHandlerFailed when a handler
// throws. `table` may be null (no tags of the caller).
ExpandResult ExpandTemplate(std::string_view text, const TagTableEntry* table,
                            const ServerTagLookup& server, std::size_t limit, std::string& out);

}  // namespace platform::http
