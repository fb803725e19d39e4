// JSON texts: a request body read into a tree of our own, and a tree written out. Built on
// nlohmann/json; its types stay in the .cpp.
//
// Reading is strict RFC 8259 (no comments, no trailing commas, strings in valid UTF-8) with a
// bound on nesting, so a body of a few kilobytes cannot recurse deeply. Writing is compact UTF-8;
// a string that is not valid UTF-8 (texts of the exchange files may be in another code page)
// has each bad byte replaced by U+FFFD rather than making the whole document invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class JsonValue;

struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;  // in order; a name may repeat

class JsonValue {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };

  // The members are defined below JsonMember, which an object holds and which must be complete
  // for them.
  JsonValue();  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  JsonValue(int value);
  JsonValue(std::int64_t value);
  JsonValue(double value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(const char* value);
  JsonValue(JsonArray value);
  JsonValue(JsonObject value);
  // An object from its members: JsonValue::Object({{"state", "idle"}, {"percent", 5}}).
  static JsonValue Object(std::initializer_list<JsonMember> members);

  Kind kind() const;
  bool isNull() const;
  // The value when it is of that kind; null otherwise.
  const bool* boolean() const;
  const std::int64_t* integer() const;
  const double* number() const;  // a number that is no 64-bit integer
  const std::string* string() const;
  const JsonArray* array() const;
  const JsonObject* object() const;
  JsonArray* array();
  JsonObject* object();
  // The first member of that name of an object; null for a missing member or a non-object.
  const JsonValue* find(std::string_view name) const;

 private:
  friend struct JsonAccess;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, JsonArray, JsonObject>
      value_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool value) : value_(value) {}
inline JsonValue::JsonValue(int value) : value_(static_cast<std::int64_t>(value)) {}
inline JsonValue::JsonValue(std::int64_t value) : value_(value) {}
inline JsonValue::JsonValue(double value) : value_(value) {}
inline JsonValue::JsonValue(std::string value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(const char* value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(JsonArray value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(JsonObject value) : value_(std::move(value)) {}
inline bool JsonValue::isNull() const {
  return kind() == Kind::null;
}
inline const bool* JsonValue::boolean() const {
  return std::get_if<bool>(&value_);
}
inline const std::int64_t* JsonValue::integer() const {
  return std::get_if<std::int64_t>(&value_);
}
inline const double* JsonValue::number() const {
  return std::get_if<double>(&value_);
}
inline const std::string* JsonValue::string() const {
  return std::get_if<std::string>(&value_);
}
inline const JsonArray* JsonValue::array() const {
  return std::get_if<JsonArray>(&value_);
}
inline const JsonObject* JsonValue::object() const {
  return std::get_if<JsonObject>(&value_);
}
inline JsonArray* JsonValue::array() {
  return std::get_if<JsonArray>(&value_);
}
inline JsonObject* JsonValue::object() {
  return std::get_if<JsonObject>(&value_);
}

// How deep arrays and objects may nest in a text that is read, unless the reader says otherwise:
// enough for any request body, and a body of a few kilobytes cannot recurse deeply.
inline constexpr std::size_t kMaxJsonDepth = 32;

struct JsonReadResult {
  bool ok = false;
  JsonValue value;
  std::string
      error;  // why the text is not JSON ("syntax error at line 1, column 9: ..."); empty when ok
};

// Reads one JSON value that makes up the whole of `text` (white space around it allowed).
// Integers that fit 64 bits stay integers; other numbers are doubles.
[[nodiscard]] JsonReadResult ReadJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
// The compact text of `value`.
std::string WriteJson(const JsonValue& value);

}  // namespace platform
