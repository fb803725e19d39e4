// JSON reading and writing on nlohmann/json: its SAX parser builds our tree directly (so the depth
// bound is checked as the text is read), and its serializer writes it.
#include <nlohmann/json.hpp>

#include <limits>

#include "platform/json.h"

namespace platform {

// The members are copied, since an initializer list only hands out const elements.
JsonValue JsonValue::Object(std::initializer_list<JsonMember> members) {
  return JsonValue(JsonObject(members));
}

// The cases follow the order of value_'s alternatives in json.h: index 0 (std::monostate) falls to
// the default as null, 1 is bool, and so on up to 6 for an object. Reordering that variant means
// changing these numbers.
JsonValue::Kind JsonValue::kind() const {
  switch (value_.index()) {
    case 1:
      return Kind::boolean;
    case 2:
      return Kind::integer;
    case 3:
      return Kind::number;
    case 4:
      return Kind::string;
    case 5:
      return Kind::array;
    case 6:
      return Kind::object;
    default:
      return Kind::null;
  }
}

// A linear scan that stops at the first match, so a later member of the same name is never
// returned.
const JsonValue* JsonValue::find(std::string_view name) const {
  const JsonObject* members = object();
  if (members == nullptr) return nullptr;
  for (const JsonMember& member : *members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

// As a friend of JsonValue it reads value_ directly, converting recursively into ordered_json so
// that members are written in their stored order.
struct JsonAccess {
  static nlohmann::ordered_json ToLibrary(const JsonValue& value) {
    return std::visit(
        [](const auto& held) -> nlohmann::ordered_json {
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::monostate>) {
            return nullptr;
          } else if constexpr (std::is_same_v<Held, JsonArray>) {
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (const JsonValue& item : held) items.push_back(ToLibrary(item));
            return items;
          } else if constexpr (std::is_same_v<Held, JsonObject>) {
            nlohmann::ordered_json members = nlohmann::ordered_json::object();
            // A repeated name keeps its first value, as find() reads it.
            for (const JsonMember& member : held) {
              if (!members.contains(member.name)) members[member.name] = ToLibrary(member.value);
            }
            return members;
          } else {
            // bool, std::int64_t, double and std::string each convert through the library's own
            // constructors.
            return held;
          }
        },
        value.value_);
  }
};

namespace {

// Builds a JsonValue from the parser's events, refusing nesting beyond its bound.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return add(JsonValue()); }
  bool boolean(bool value) override { return add(JsonValue(value)); }
  bool number_integer(number_integer_t value) override {
    return add(JsonValue(static_cast<std::int64_t>(value)));
  }
  // A value above the largest std::int64_t becomes a double. For example, 18446744073709551615 is
  // stored as a double and loses its exact digits.
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(JsonValue(static_cast<std::int64_t>(value)));
    }
    return add(JsonValue(static_cast<double>(value)));
  }
  // Only the parsed value is kept; the literal text the parser hands along is ignored.
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return add(JsonValue(static_cast<double>(value)));
  }
  bool string(string_t& value) override { return add(JsonValue(std::move(value))); }
  bool binary(binary_t& /*value*/) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*elements*/) override { return open(JsonValue(JsonObject())); }
  // The name waits here until the member's value arrives; place() then moves it into the new
  // JsonMember.
  bool key(string_t& name) override {
    pendingName_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(JsonValue(JsonArray())); }
  bool end_array() override { return close(); }
  // Returning false stops the parse, and the library's message becomes the reported error.
  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& error) override {
    return fail(WithoutLibraryPrefix(error.what()));
  }

  JsonValue& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  static std::string WithoutLibraryPrefix(std::string text) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
    if (!text.empty() && text.front() == '[') {
      const std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }

  // Only the first reason is kept, so a later failure cannot hide the one that stopped the parse.
  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  // Places a finished value into the container being built, or as the root.
  JsonValue* place(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // stack_ only ever holds containers pushed by open(), so a top that is not an array is an
    // object.
    JsonValue& container = *stack_.back();
    if (JsonArray* items = container.array()) {
      items->push_back(std::move(value));
      return &items->back();
    }
    JsonObject* members = container.object();
    members->push_back(JsonMember{std::move(pendingName_), std::move(value)});
    return &members->back().value;
  }

  bool add(JsonValue value) {
    (void)place(std::move(value));
    return true;
  }

  bool open(JsonValue container) {
    // stack_.size() counts the containers still open. With maxDepth 1, "[1]" is read, but the
    // inner "[" of "[[1]]" finds one open container and is refused.
    if (stack_.size() >= maxDepth_) {
      return fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
    }
    // Pointers into the parents stay valid: a parent gets no further element until this closes.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  // The parser reports end_object and end_array only for containers it opened, so the stack is
  // never empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t maxDepth_;
  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string pendingName_;
  std::string error_;
};

}  // namespace

JsonReadResult ReadJson(std::string_view text, std::size_t maxDepth) {
  JsonReadResult result;
  TreeBuilder builder(maxDepth);
  // The final true makes the parser require that the value uses up the whole input, so text after
  // it is a syntax error.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                nlohmann::json::input_format_t::json, true);
  if (!parsed) {
    // A parse can fail without an error from the builder, so a generic reason stands in for one.
    // The result's value then stays null.
    result.error = builder.error().empty() ? "not a JSON text" : builder.error();
    return result;
  }
  result.ok = true;
  result.value = std::move(builder.result());
  return result;
}

// An indent of -1 gives compact output, and false leaves non-ASCII characters unescaped. The
// replace handler puts U+FFFD in place of each byte that is not valid UTF-8 instead of throwing.
std::string WriteJson(const JsonValue& value) {
  return JsonAccess::ToLibrary(value).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform
