// Template expansion for the HTTP server: tag scanning, the emit rule and handler calls.
#include "platform/http_template.h"

#include <algorithm>
#include <cstring>

namespace platform::http {
namespace {

constexpr std::string_view kTagOpen = "<!.";
// Longer names are not tags; this bounds the look-ahead for the closing '>'.
constexpr std::size_t kMaxTagName = 128;
// A table without its terminating entry must not run off into memory.
constexpr std::size_t kMaxTableEntries = 4096;

// Where a handler's emitted text goes while it runs.
struct EmitSink {
  std::string text;
};

// The sink of the handler running on this thread: an emit call with any other context (a
// handler keeping the function for later, or passing a wrong value) is ignored, not trusted.
thread_local EmitSink* activeSink = nullptr;

void Emit(std::uintptr_t context, const char* text) {
  EmitSink* sink = activeSink;
  if (sink == nullptr || text == nullptr || context != reinterpret_cast<std::uintptr_t>(sink)) {
    return;
  }
  AppendEmitted(sink->text, text);
}

bool IsTagNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != '<' && c != '>';
}

// The tag name starting at `text[at]` (just after "<!."), with `end` set past the closing '>';
// empty when what follows is not a well-formed tag.
std::string_view TagNameAt(std::string_view text, std::size_t at, std::size_t& end) {
  std::size_t i = at;
  const std::size_t stop = std::min(text.size(), at + kMaxTagName + 1);
  while (i < stop && IsTagNameChar(text[i])) ++i;
  if (i == at || i >= text.size() || text[i] != '>') return {};
  end = i + 1;
  return text.substr(at, i - at);
}

TagHandler FindHandler(const TagTableEntry* table, std::string_view name) {
  if (table == nullptr) return nullptr;
  for (std::size_t i = 0; i < kMaxTableEntries && table[i].name != nullptr; ++i) {
    if (std::strlen(table[i].name) == name.size() &&
        std::memcmp(table[i].name, name.data(), name.size()) == 0) {
      return table[i].handler;
    }
  }
  return nullptr;
}

// Copies `text` to `out`, calling `onTag(name, out)` for each well-formed tag; a tag for which
// it returns false is kept as it stands.
template <typename OnTag>
void ScanTags(std::string_view text, std::string& out, OnTag&& onTag) {
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t open = text.find(kTagOpen, done);
    if (open == std::string_view::npos) break;
    std::size_t end = 0;
    const std::string_view name = TagNameAt(text, open + kTagOpen.size(), end);
    if (name.empty()) {
      out.append(text.substr(done, open + kTagOpen.size() - done));
      done = open + kTagOpen.size();
      continue;
    }
    out.append(text.substr(done, open - done));
    if (!onTag(name, out)) out.append(text.substr(open, end - open));
    done = end;
  }
  out.append(text.substr(done));
}

}  // namespace

void AppendEmitted(std::string& out, std::string_view text) {
  std::size_t done = 0;
  while (true) {
    const std::size_t percent = text.find("%%", done);
    if (percent == std::string_view::npos) break;
    out.append(text.substr(done, percent + 1 - done));
    done = percent + 2;
  }
  out.append(text.substr(done));
}

void ExpandServerTags(std::string_view text, const ServerTagLookup& server, std::string& out) {
  ScanTags(text, out,
           [&](std::string_view name, std::string& into) { return server && server(name, into); });
}

ExpandResult ExpandTemplate(std::string_view text, const TagTableEntry* table,
                            const ServerTagLookup& server, std::size_t limit, std::string& out) {
  ExpandResult result = ExpandResult::kDone;
  std::string spare;  // one buffer for every handler's output: no allocation per tag
  ScanTags(text, out, [&](std::string_view name, std::string& into) {
    if (result != ExpandResult::kDone) return true;  // drop the rest once we have failed
    if (TagHandler handler = FindHandler(table, name)) {
      EmitSink sink;
      sink.text.swap(spare);
      sink.text.clear();
      EmitSink* saved = activeSink;
      activeSink = &sink;
      try {
        (void)handler(reinterpret_cast<std::uintptr_t>(&sink), &Emit);  // always 1 by contract
      } catch (...) {
        result = ExpandResult::kHandlerFailed;
      }
      activeSink = saved;
      ExpandServerTags(sink.text, server, into);
      spare.swap(sink.text);
    } else if (!(server && server(name, into))) {
      return false;
    }
    if (into.size() > limit) result = ExpandResult::kTooLarge;
    return true;
  });
  if (result == ExpandResult::kDone && out.size() > limit) result = ExpandResult::kTooLarge;
  return result;
}

}  // namespace platform::http
