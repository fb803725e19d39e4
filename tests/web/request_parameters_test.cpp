// Tests of request parameter parsing, URL decoding and lookup.
#include "web/request_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using web::ParameterPair;
using web::RequestParameters;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks the pair chain from head() through each next pointer, so the resulting vector keeps parse
// order and a comparison checks both the contents and the order of the pairs.
Pairs PairsOf(const RequestParameters& parameters) {
  Pairs pairs;
  for (const ParameterPair* pair = parameters.head(); pair != nullptr; pair = pair->next.get()) {
    pairs.emplace_back(pair->name, pair->value);
  }
  return pairs;
}

TEST(RequestParameters, ParsesTheCasesOfTheParameterGrammar) {
  struct Case {
    std::string input;
    Pairs pairs;
  };
  // Each case is a parse expectation. "&&" yields two empty pairs, but the empty part after a
  // trailing "&" yields none. Text before a "?" is dropped, and a later "=" or "?" inside a value
  // disappears ("A=B=C" gives "BC"). A part that does not fully decode stays exactly as received.
  const Case cases[] = {
      {"A=1&B=2", {{"A", "1"}, {"B", "2"}}},
      {"/QDX?LC&LANG=EN", {{"LC", ""}, {"LANG", "EN"}}},
      {"A=1&", {{"A", "1"}}},
      {"&&", {{"", ""}, {"", ""}}},
      {"A=B=C", {{"A", "BC"}}},
      {"A=", {{"A", ""}}},
      {"=", {{"", ""}}},
      {"A", {{"A", ""}}},
      {"&A", {{"", ""}, {"A", ""}}},
      {"P=%41%4", {{"P", "%41%4"}}},
      {"P=%4", {{"P", "%4"}}},
      {"P=%", {{"P", "%"}}},
      {"P=%4G", {{"P", "%4G"}}},
      {"P=%4a", {{"P", "J"}}},
      {"P=A+B", {{"P", "A B"}}},
      {"P=%2B", {{"P", "+"}}},
      {"%50%41SS=%58&X%=1", {{"PASS", "X"}, {"X%", "1"}}},
      {"P=%41+%2", {{"P", "%41+%2"}}},
      {"?", {}},
      {"", {}},
      {"/QDX?A=1?B=2", {{"A", "1?B2"}}},
      {"A=1&A=2", {{"A", "1"}, {"A", "2"}}},
  };
  for (const Case& c : cases) {
    RequestParameters parameters(c.input);
    EXPECT_EQ(PairsOf(parameters), c.pairs) << c.input;
    // count() must match the number of pairs found by walking the chain.
    EXPECT_EQ(parameters.count(), static_cast<std::int32_t>(c.pairs.size())) << c.input;
  }
}

TEST(RequestParameters, KeepsTheTextAfterTheQuestionMark) {
  // text() keeps what follows the "?", or the whole input when there is none.
  EXPECT_EQ(RequestParameters("/QDX?LC&LANG=EN").text(), "LC&LANG=EN");
  EXPECT_EQ(RequestParameters("A=1").text(), "A=1");
}

// A zero byte must not cut a name or value short: "PASSWORD%00X" must not become "PASSWORD".
TEST(RequestParameters, EscapedZeroByteLeavesThePartAsReceived) {
  // The first name holds %00, so it stays raw as "PASSWORD%00X". Only the second pair decodes, to
  // "PASSWORD" with value "A". Occurrence 2 therefore finds nothing.
  RequestParameters parameters("PASSWORD%00X=%41%00&PASSWORD=%41");
  EXPECT_EQ(PairsOf(parameters), (Pairs{{"PASSWORD%00X", "%41%00"}, {"PASSWORD", "A"}}));
  std::string value;
  EXPECT_EQ(parameters.lookupParameter("PASSWORD", &value, 1), 1);
  EXPECT_EQ(value, "A");
  EXPECT_EQ(parameters.lookupParameter("PASSWORD", &value, 2), 0);
}

TEST(RequestParameters, LooksUpTheNthOccurrenceByExactName) {
  RequestParameters parameters("PASSWORD=X&OTHER=1&PASSWORD=Y");
  struct Case {
    std::string name;
    int occurrence;
    int result;
    std::string value;
  };
  const Case cases[] = {
      {"PASSWORD", 1, 1, "X"}, {"PASSWORD", 2, 1, "Y"}, {"PASSWORD", 3, 0, ""},
      {"PASSWORD", 0, 0, ""},  {"PASSWORD", -1, 0, ""}, {"password", 1, 0, ""},
      {"PASS", 1, 0, ""},      {"OTHER", 1, 1, "1"},    {"", 1, 0, ""},
  };
  for (const Case& c : cases) {
    // The value is preset so each failing case proves the output is reset to empty rather than
    // left untouched.
    std::string value = "stale";
    EXPECT_EQ(parameters.lookupParameter(c.name, &value, c.occurrence), c.result)
        << c.name << " #" << c.occurrence;
    EXPECT_EQ(value, c.value) << c.name << " #" << c.occurrence;
  }
}

TEST(RequestParameters, UrlDecodeIsAllOrNothing) {
  struct Case {
    std::string input;
    bool decoded;
    std::string output;
  };
  // "%2525" decodes once, to "%25". "%00", a cut-off escape or a bad digit leaves the whole text
  // unchanged and returns false.
  const Case cases[] = {
      {"", true, ""},          {"abc", true, "abc"},   {"a+b", true, "a b"},
      {"%41%42", true, "AB"},  {"%ff", true, "\xff"},  {"%41%4", false, "%41%4"},
      {"+%zz", false, "+%zz"}, {"%00", false, "%00"},  {"a%2", false, "a%2"},
      {"%%41", false, "%%41"}, {"%2525", true, "%25"},
  };
  for (const Case& c : cases) {
    std::string text = c.input;
    EXPECT_EQ(RequestParameters::urlDecode(&text), c.decoded) << c.input;
    EXPECT_EQ(text, c.output) << c.input;
  }
}

TEST(RequestParameters, HexDigitValue) {
  const std::string digits = "0123456789abcdef";
  // Each digit is checked in both lower and upper case.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(RequestParameters::hexDigitValue(digits[i]), i);
    EXPECT_EQ(RequestParameters::hexDigitValue(static_cast<char>(std::toupper(digits[i]))), i);
  }
  // The explicit length keeps the embedded zero byte in the string. The other characters sit just
  // outside the digit and letter ranges.
  for (char c : std::string("gG/:@`\0 -\xff", 11)) {
    EXPECT_EQ(RequestParameters::hexDigitValue(c), -1) << static_cast<int>(c);
  }
}

// Hostile input: a quarter of a million pairs must parse, be searched and be freed without
// exhausting the stack (the pair list is a chain of owning pointers).
TEST(RequestParameters, ManyPairsParseAndFree) {
  std::string text;
  constexpr int kPairs = 250000;
  // Every "N=%41" decodes to "A". The PASSWORD pair comes last, so the lookup below must pass the
  // whole chain.
  for (int i = 0; i < kPairs; ++i) text += "N=%41&";
  text += "PASSWORD=Z";
  RequestParameters parameters(text);
  EXPECT_EQ(parameters.count(), kPairs + 1);
  std::string value;
  EXPECT_EQ(parameters.lookupParameter("PASSWORD", &value, 1), 1);
  EXPECT_EQ(value, "Z");
  // Occurrence kPairs is the final "N" pair, the last before PASSWORD.
  EXPECT_EQ(parameters.lookupParameter("N", &value, kPairs), 1);
  EXPECT_EQ(value, "A");
}

}  // namespace
