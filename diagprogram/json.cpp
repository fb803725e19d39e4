// The JSON reader: recursive descent over the text, with a nesting bound.
#include "diagprogram/json.h"

#include <cmath>
#include <cstdlib>

namespace diag::program {

// Deeper nesting than any report of the tool has: a bound keeps a hostile text from exhausting
// the stack.
constexpr int kMaxDepth = 64;

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    if (!parseValue(value, 0)) return std::nullopt;
    skipBlanks();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool parseValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return false;
    skipBlanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return parseObject(value, depth);
    if (c == '[') return parseArray(value, depth);
    if (c == '"') {
      value.kind_ = JsonValue::Kind::string;
      return parseString(value.text_);
    }
    if (literal("true") || literal("false")) {
      value.kind_ = JsonValue::Kind::boolean;
      value.flag_ = text_.substr(at_ - 4, 4) == "true";
      return true;
    }
    if (literal("null")) return true;
    return parseNumber(value);
  }

  bool parseObject(JsonValue& value, int depth) {
    value.kind_ = JsonValue::Kind::object;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipBlanks();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !parseString(key)) return false;
      skipBlanks();
      if (at_ >= text_.size() || text_[at_++] != ':') return false;
      JsonValue member;
      if (!parseValue(member, depth + 1)) return false;
      value.members_.emplace_back(std::move(key), std::move(member));
      skipBlanks();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_++] != '}') return false;
      return true;
    }
  }

  bool parseArray(JsonValue& value, int depth) {
    value.kind_ = JsonValue::Kind::array;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!parseValue(item, depth + 1)) return false;
      value.items_.push_back(std::move(item));
      skipBlanks();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_++] != ']') return false;
      return true;
    }
  }

  static void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool hex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parseString(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;  // a lone surrogate
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool parseNumber(JsonValue& value) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    bool integral = true;
    std::size_t digits = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
      } else {
        break;
      }
      ++at_;
    }
    if (digits == 0) return false;
    const std::string number(text_.substr(start, at_ - start));
    char* end = nullptr;
    value.number_ = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return false;
    value.kind_ = JsonValue::Kind::number;
    if (integral && digits <= 18) {
      value.integer_ = std::strtoll(number.c_str(), nullptr, 10);
      value.isInteger_ = true;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

const JsonValue* JsonValue::member(std::string_view key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return &value;
  }
  return nullptr;
}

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
  if (!std::isfinite(number_) || std::fabs(number_) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(number_);
}

std::optional<std::string_view> JsonValue::text() const {
  if (kind_ != Kind::string) return std::nullopt;
  return std::string_view(text_);
}

std::optional<JsonValue> ParseJson(std::string_view text) {
  return JsonParser(text).document();
}

std::optional<std::int64_t> IntegerAt(const JsonValue& root,
                                      std::initializer_list<std::string_view> keys) {
  const JsonValue* value = root.path(keys);
  return value ? value->integer() : std::nullopt;
}

std::optional<bool> BooleanAt(const JsonValue& root, std::initializer_list<std::string_view> keys) {
  const JsonValue* value = root.path(keys);
  return value ? value->boolean() : std::nullopt;
}

}  // namespace diag::program
