// Fuzz target: request parameter parsing and lookup over any request text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "web/request_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  web::RequestParameters parameters(text);

  // The list holds count() pairs, and the parsed text is what follows the first "?".
  const std::size_t mark = text.find('?');
  FUZZ_CHECK(parameters.text() == (mark == std::string_view::npos ? text : text.substr(mark + 1)));
  std::int32_t walked = 0;
  std::map<std::string, std::vector<const std::string*>> byName;
  for (const web::ParameterPair* pair = parameters.head(); pair != nullptr;
       pair = pair->next.get()) {
    ++walked;
    // A zero byte never comes out of decoding ("%00" is left as received).
    if (text.find('\0') == std::string_view::npos) {
      FUZZ_CHECK(pair->name.find('\0') == std::string::npos);
      FUZZ_CHECK(pair->value.find('\0') == std::string::npos);
    }
    byName[pair->name].push_back(&pair->value);
  }
  FUZZ_CHECK(walked == parameters.count());

  // Every occurrence of every name is found in list order, and one past the last is not.
  for (const auto& [name, values] : byName) {
    std::string found;
    for (std::size_t k = 0; k < values.size() && k < 16; ++k) {
      FUZZ_CHECK(parameters.lookupParameter(name, &found, static_cast<int>(k + 1)) == 1);
      FUZZ_CHECK(found == *values[k]);
    }
    if (values.size() < 16) {
      FUZZ_CHECK(parameters.lookupParameter(name, &found, static_cast<int>(values.size() + 1)) ==
                 0);
      FUZZ_CHECK(found.empty());
    }
    FUZZ_CHECK(parameters.lookupParameter(name, &found, 0) == 0);
  }
  return 0;
}
