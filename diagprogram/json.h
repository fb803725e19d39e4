// The drive health tool's JSON reports as a tree of values with lookups that answer "absent"
// instead of failing; the text is read by the platform's JSON reader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace diag::program {

class JsonValue {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind() const { return kind_; }
  // The member `key` of an object, or null for anything else; a path of keys walks down.
  const JsonValue* member(std::string_view key) const;
  const JsonValue* path(std::initializer_list<std::string_view> keys) const;
  const std::vector<JsonValue>& items() const { return items_; }  // an array's; empty otherwise

  std::optional<bool> boolean() const;
  // Numbers as the tool writes them: integers exactly up to 2^63, others through a double.
  std::optional<std::int64_t> integer() const;
  std::optional<std::string_view> text() const;

 private:
  friend JsonValue FromPlatformValue(const platform::JsonValue& source);
  Kind kind_ = Kind::null;
  bool flag_ = false;
  std::int64_t integer_ = 0;
  bool isInteger_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// The value of a JSON text; none when the text is not JSON (or nests deeper than 64 levels).
std::optional<JsonValue> ParseJson(std::string_view text);

// An integer found by a path of keys from `root`; none when any step is absent.
std::optional<std::int64_t> IntegerAt(const JsonValue& root,
                                      std::initializer_list<std::string_view> keys);
std::optional<bool> BooleanAt(const JsonValue& root, std::initializer_list<std::string_view> keys);

}  // namespace diag::program
