// Tests of the JSON reader and writer: what is JSON and what is not (with a reason), the depth
// bound, and texts that are not UTF-8 on the way out.
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace {

using platform::JsonValue;
using platform::ReadJson;
using platform::WriteJson;

// Each text is either read whole or refused with a reason. A refused case names a part the reason
// must contain.
TEST(JsonRead, TextsAreReadWholeOrRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* reasonPart;  // a part of the reason when refused
  };
  const Case cases[] = {
      {"object", R"({"tests": [{"device": "Disk0", "keyword": "Q"}]})", true, ""},
      {"white space around", " \n[1, 2.5, -3, true, null, \"x\"]\t", true, ""},
      {"empty", "", false, "line 1"},
      {"cut short", R"({"tests": [)", false, "end of input"},
      {"trailing comma", "[1,]", false, "syntax error"},
      {"comment", "/* c */ {}", false, "syntax error"},
      {"two values", "{} {}", false, "syntax error"},
      {"single quotes", "{'a': 1}", false, "syntax error"},
      {"bad UTF-8 in a string", "\"\xC3\x28\"", false, "UTF-8"},
      {"control character in a string", "\"a\x01\"", false, "control character"},
      {"nested 32 deep", std::string(32, '[') + std::string(32, ']'), true, ""},
      {"nested 33 deep", std::string(33, '[') + std::string(33, ']'), false, "nested deeper"},
      {"a megabyte of brackets", std::string(1 << 20, '['), false, "nested deeper"},
  };
  // SCOPED_TRACE puts the case name into every failure message from this loop iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::JsonReadResult read = ReadJson(c.text);
    EXPECT_EQ(read.ok, c.ok) << read.error;
    if (!c.ok) {
      // Only a part of the reason is matched, so the wording around it may change.
      EXPECT_NE(read.error.find(c.reasonPart), std::string::npos) << read.error;
      // The refusal must not contain "json.exception".
      EXPECT_EQ(read.error.find("json.exception"), std::string::npos) << read.error;
    }
  }
}

// Members keep the text's order, and a repeated name stays as its own member, which is why there
// are five. 18446744073709551615 does not fit in 64 signed bits, so it is read as a number and not
// an integer.
TEST(JsonRead, ValuesKeepTheirKindsAndOrder) {
  const platform::JsonReadResult read =
      ReadJson(R"({"b": 1, "a": [9223372036854775807, 18446744073709551615, 0.5, "\u00e9"],)"
               R"( "b": 2, "n": null, "t": true})");
  ASSERT_TRUE(read.ok) << read.error;
  const platform::JsonObject& members = *read.value.object();
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].name, "b");
  EXPECT_EQ(members[1].name, "a");
  // A repeated name: find() gives the first.
  EXPECT_EQ(*read.value.find("b")->integer(), 1);
  const platform::JsonArray& items = *read.value.find("a")->array();
  EXPECT_EQ(*items[0].integer(), 9223372036854775807);
  // The value overflowing a signed 64-bit integer stays readable as a number, with the general
  // number kind.
  EXPECT_EQ(items[1].kind(), JsonValue::Kind::number);  // beyond 64 signed bits
  EXPECT_EQ(items[2].kind(), JsonValue::Kind::number);
  EXPECT_EQ(*items[3].string(), "\xC3\xA9");
  EXPECT_TRUE(read.value.find("n")->isNull());
  EXPECT_TRUE(*read.value.find("t")->boolean());
  EXPECT_EQ(read.value.find("missing"), nullptr);
  // find on a value that is not an object gives nullptr instead of failing.
  EXPECT_EQ(items[0].find("x"), nullptr);
}

TEST(JsonWrite, WritesCompactTextInMemberOrderWithEverythingEscaped) {
  const JsonValue value = JsonValue::Object({
      {"state", "idle"},
      {"percent", 40},
      {"started", JsonValue()},
      {"quote", "a\"b\\c\nd\x01"},
      {"list", platform::JsonArray{true, 1.5, "x"}},
  });
  EXPECT_EQ(WriteJson(value),
            R"({"state":"idle","percent":40,"started":null,"quote":"a\"b\\c\nd\u0001",)"
            R"("list":[true,1.5,"x"]})");
}

// Each of the two bytes that are not valid UTF-8 becomes one three-byte replacement sequence, so
// the output is always valid UTF-8.
TEST(JsonWrite, BytesOfAnotherCodePageBecomeReplacementCharacters) {
  // "Grosse" with a Latin-1 "o" umlaut and sharp s, as an old log may hold it.
  const std::string written =
      WriteJson(JsonValue("Gr\xF6\xDF"
                          "e"));
  EXPECT_TRUE(platform::IsValidUtf8(written)) << written;
  EXPECT_EQ(written,
            "\"Gr\xEF\xBF\xBD\xEF\xBF\xBD"
            "e\"");
  // What is read back is what was meant.
  EXPECT_EQ(*ReadJson(WriteJson(JsonValue("\xE6\x97\xA5\xE6\x9C\xAC"))).value.string(),
            "\xE6\x97\xA5\xE6\x9C\xAC");
}

// Each byte that cannot start or continue a valid sequence is replaced on its own. A cut
// three-byte sequence gives two replacements, an overlong pair two and an encoded surrogate three.
// Valid sequences of up to four bytes pass unchanged.
TEST(Utf8, InvalidBytesAreReplacedOneByOne) {
  struct Case {
    std::string text;
    std::string valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                  // cut sequence
      {"\xE2\x82", r + r},          // cut three-byte sequence
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::WithValidUtf8(c.text), c.valid);
  }
}

}  // namespace
