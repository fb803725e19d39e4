// The request's parameter text as an ordered list of URL-decoded name and value pairs.
//
// Parsing is one linear walk over the text, and decoding one linear walk over each part, so a
// request with many thousands of parameters costs time in proportion to its length.
//
// A decoded zero byte would cut the texts that later code handles as NUL-terminated strings, and
// could make a name match one it does not equal. So the escape "%00" counts as undecodable: the
// part that holds it is left exactly as received ("%00" and every other escape in that part stay
// as they stand), as for any other bad escape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace web {

// One pair, owned by the list.
struct ParameterPair {
  std::unique_ptr<ParameterPair> next;  // following pair, null at the end
  std::string name;                     // decoded name
  std::string value;                    // decoded value
};

class RequestParameters {
 public:
  // Parses at once: what follows the first "?" if there is one, else the whole text.
  explicit RequestParameters(std::string_view parameterText);
  ~RequestParameters();
  RequestParameters(const RequestParameters&) = delete;
  RequestParameters& operator=(const RequestParameters&) = delete;

  // 1 and *out = the value of the occurrence-th pair (from 1) whose name equals `name` byte for
  // byte; 0 and an empty *out when there is none. Occurrence 0 (or less) never matches.
  int lookupParameter(std::string_view name, std::string* out, int occurrence) const;

  std::int32_t count() const { return count_; }
  // The text that was parsed (after the cut at "?").
  const std::string& text() const { return text_; }
  const ParameterPair* head() const { return head_.get(); }

  // All or nothing: "+" becomes a blank and "%" with two hexadecimal digits the byte they
  // spell; on a "%" without two digits after it, or "%00", the text is left unchanged and the
  // result is false.
  static bool urlDecode(std::string* text);
  // 0 to 15 for "0"-"9", "a"-"f", "A"-"F"; -1 for anything else.
  static int hexDigitValue(char c);

 private:
  std::int32_t count_ = 0;
  std::string text_;
  std::unique_ptr<ParameterPair> head_;
};

}  // namespace web
