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
  FUZZ_CHECK(out.size() <= limit);
  FUZZ_CHECK(result != platform::http::ExpandResult::kHandlerFailed);
  if (text.find("<!.") == std::string_view::npos && text.size() <= limit) {
    // Without tags the template passes through untouched.
    FUZZ_CHECK(result == platform::http::ExpandResult::kDone && out == text);
  }
  if (result == platform::http::ExpandResult::kDone) {
    // The value of a server tag is never expanded again, so the recursion stops at one level.
    std::string unlimited;
    FUZZ_CHECK(platform::http::ExpandTemplate(text, kTable, ServerTag, SIZE_MAX, unlimited) ==
               platform::http::ExpandResult::kDone);
    FUZZ_CHECK(unlimited == out);
  }

  std::string emitted;
  platform::http::AppendEmitted(emitted, text);
  FUZZ_CHECK(emitted == Emitted(text));
  return 0;
}
