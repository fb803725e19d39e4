// Request parameter parsing: the "&"-separated pairs of a request, URL-decoded.
#include "web/request_parameters.h"

#include <limits>

namespace web {

RequestParameters::RequestParameters(std::string_view parameterText) {
  if (std::size_t question = parameterText.find('?'); question != std::string_view::npos) {
    parameterText.remove_prefix(question + 1);
  }
  text_ = std::string(parameterText);
  if (text_.empty()) return;

  // Appending at the tail keeps the walk linear however many pairs there are.
  std::unique_ptr<ParameterPair>* tail = &head_;
  std::string name;
  std::string value;
  bool inName = true;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    char c = text_[i];
    bool last = i + 1 == text_.size();
    if (c == '&' || last) {
      if (last && c != '&' && c != '=') (inName ? name : value) += c;
      (void)urlDecode(&name);  // an undecodable part is kept as received
      (void)urlDecode(&value);
      auto pair = std::make_unique<ParameterPair>();
      pair->name = std::move(name);
      pair->value = std::move(value);
      *tail = std::move(pair);
      tail = &(*tail)->next;
      if (count_ < std::numeric_limits<std::int32_t>::max()) ++count_;
      name.clear();
      value.clear();
      inName = true;
    } else if (c == '=') {
      inName = false;
    } else {
      (inName ? name : value) += c;
    }
  }
}

RequestParameters::~RequestParameters() {
  // Unlinks one node at a time: the default recursive destruction of a long chain would
  // exhaust the stack.
  while (head_) head_ = std::move(head_->next);
}

int RequestParameters::lookupParameter(std::string_view name, std::string* out,
                                       int occurrence) const {
  out->clear();
  if (occurrence < 1) return 0;
  int seen = 0;
  for (const ParameterPair* pair = head_.get(); pair != nullptr; pair = pair->next.get()) {
    if (pair->name == name && ++seen == occurrence) {
      *out = pair->value;
      return 1;
    }
  }
  return 0;
}

bool RequestParameters::urlDecode(std::string* text) {
  std::string decoded;
  decoded.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      if (text->size() - i < 3) return false;  // fewer than two characters follow
      int high = hexDigitValue((*text)[i + 1]);
      int low = hexDigitValue((*text)[i + 2]);
      if (high < 0 || low < 0) return false;
      int byte = high * 16 + low;
      if (byte == 0) return false;
      decoded += static_cast<char>(byte);
      i += 2;
    } else {
      decoded += c;
    }
  }
  *text = std::move(decoded);
  return true;
}

int RequestParameters::hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace web
