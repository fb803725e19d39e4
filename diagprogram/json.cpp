// The drive health tool's JSON as a tree of lookups, read by the platform's JSON reader.
#include "diagprogram/json.h"

#include <cmath>

namespace diag::program {

namespace {
// Deeper nesting than any report of the tool has: a bound keeps a hostile text from exhausting
// the stack.
constexpr std::size_t kMaxReportDepth = 64;
}  // namespace

// Copies the platform tree recursively. The recursion is as deep as the text's nesting, which the
// reader has already bounded by kMaxReportDepth.
JsonValue FromPlatformValue(const platform::JsonValue& source) {
  using Kind = platform::JsonValue::Kind;
  JsonValue value;
  switch (source.kind()) {
    case Kind::null:
      break;
    case Kind::boolean:
      value.kind_ = JsonValue::Kind::boolean;
      value.flag_ = *source.boolean();
      break;
    case Kind::integer:
      value.kind_ = JsonValue::Kind::number;
      // An integer keeps its exact value and a double copy, so integer() answers exactly while the
      // kind stays number.
      value.integer_ = *source.integer();
      value.isInteger_ = true;
      value.number_ = static_cast<double>(value.integer_);
      break;
    case Kind::number:
      value.kind_ = JsonValue::Kind::number;
      value.number_ = *source.number();
      break;
    case Kind::string:
      value.kind_ = JsonValue::Kind::string;
      value.text_ = *source.string();
      break;
    case Kind::array:
      value.kind_ = JsonValue::Kind::array;
      for (const platform::JsonValue& item : *source.array()) {
        value.items_.push_back(FromPlatformValue(item));
      }
      break;
    case Kind::object:
      value.kind_ = JsonValue::Kind::object;
      for (const platform::JsonMember& member : *source.object()) {
        value.members_.emplace_back(member.name, FromPlatformValue(member.value));
      }
      break;
  }
  return value;
}

// Scans the members linearly in document order, so with duplicate keys the first one wins. An
// array or scalar has no members and gives null.
const JsonValue* JsonValue::member(std::string_view key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return &value;
  }
  return nullptr;
}

// An empty key list gives this value itself, and the first missing step gives null.
const JsonValue* JsonValue::path(std::initializer_list<std::string_view> keys) const {
  const JsonValue* at = this;
  for (std::string_view key : keys) {
    at = at->member(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<bool> JsonValue::boolean() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return flag_;
}

std::optional<std::int64_t> JsonValue::integer() const {
  if (kind_ != Kind::number) return std::nullopt;
  if (isInteger_) return integer_;
  // A non-integer number is truncated toward zero, so 3.9 gives 3. NaN, infinities and magnitudes
  // from 9.2e18 up give none, which keeps the cast below the int64 limit of about 9.22e18.
  if (!std::isfinite(number_) || std::fabs(number_) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(number_);
}

std::optional<std::string_view> JsonValue::text() const {
  if (kind_ != Kind::string) return std::nullopt;
  return std::string_view(text_);
}

std::optional<JsonValue> ParseJson(std::string_view text) {
  const platform::JsonReadResult read = platform::ReadJson(text, kMaxReportDepth);
  // A text the reader rejects gives none, including one nested deeper than kMaxReportDepth.
  if (!read.ok) return std::nullopt;
  return FromPlatformValue(read.value);
}

std::optional<std::int64_t> IntegerAt(const JsonValue& root,
                                      std::initializer_list<std::string_view> keys) {
  const JsonValue* value = root.path(keys);
  // A present value of another kind also gives none, such as the string "5".
  return value ? value->integer() : std::nullopt;
}

std::optional<bool> BooleanAt(const JsonValue& root, std::initializer_list<std::string_view> keys) {
  const JsonValue* value = root.path(keys);
  return value ? value->boolean() : std::nullopt;
}

}  // namespace diag::program
