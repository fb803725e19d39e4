// Fuzz target: template streaming with a tag table, and the emit rule for handler output.
//
// Input: a size limit (two bytes), then the template text. The table's handlers emit fixed
// text, percent signs, tags of their own and nothing; the server's tags are stood in for by a
// lookup whose value holds its own tag, so any re-expansion of output would show.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/http_template.h"

namespace {

int EmitPlain(std::uintptr_t context, platform::TagEmitFn emit) {
  emit(context, "plain text");
  return 1;
}
int EmitPercent(std::uintptr_t context, platform::TagEmitFn emit) {
  emit(context, "100%% and % and %s %n %%%");
  return 1;
}
int EmitTags(std::uintptr_t context, platform::TagEmitFn emit) {
  emit(context, "<!.StringSystemName><!.Plain><!.Tags><!.");
  return 1;
}
int EmitNothing(std::uintptr_t, platform::TagEmitFn) {
  return 1;
}

// The handler output above is expanded for server tags only, never for the table's own tags.
const platform::TagTableEntry kTable[] = {
    {"Plain", EmitPlain},     {"Percent", EmitPercent}, {"Tags", EmitTags},
    {"Nothing", EmitNothing}, {nullptr, nullptr},
};

bool ServerTag(std::string_view name, std::string& out) {
  if (name == "StringSystemName") {
    out += "host<!.StringSystemName>";
    return true;
  }
  if (name == "StringUserAccountName") {
    out += "user";
    return true;
  }
  return false;
}

// The emit rule: "%%" gives one "%", any other "%" passes unchanged.
std::string Emitted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input input(data, size);
  const std::size_t limit = input.word();
  const std::string_view text = input.rest();

  std::string out;
  const auto result = platform::http::ExpandTemplate(text, kTable, ServerTag, limit, out);
  FUZZ_CHECK(result != platform::http::ExpandResult::kHandlerFailed);
  // Without a limit the expansion always completes; a limit fails it exactly when the full
  // expansion is longer, and a completed one is the full expansion.
  std::string unlimited;
  FUZZ_CHECK(platform::http::ExpandTemplate(text, kTable, ServerTag, SIZE_MAX, unlimited) ==
             platform::http::ExpandResult::kDone);
  if (result == platform::http::ExpandResult::kDone) {
    FUZZ_CHECK(out.size() <= limit && out == unlimited);
  } else {
    FUZZ_CHECK(unlimited.size() > limit);
  }
  // Without tags the template passes through untouched.
  if (text.find("<!.") == std::string_view::npos) FUZZ_CHECK(unlimited == text);

  std::string emitted;
  platform::http::AppendEmitted(emitted, text);
  FUZZ_CHECK(emitted == Emitted(text));
  return 0;
}
