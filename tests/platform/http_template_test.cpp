// Tests of template expansion: the tag syntax, the emit rule, handlers that misbehave, limits,
// and the safety of the server's own tag values.
#include "platform/http_template.h"
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http_server_tags.h"

namespace {

using platform::TagEmitFn;
using platform::TagTableEntry;
using platform::http::ExpandResult;
using platform::http::ExpandTemplate;

int Plain(std::uintptr_t context, TagEmitFn emit) {
  emit(context, "plain");
  return 1;
}
// Several emit calls from one handler are appended in call order, so the expected output is
// "one,two".
int Twice(std::uintptr_t context, TagEmitFn emit) {
  emit(context, "one,");
  emit(context, "two");
  return 1;
}
// Emits with a shifted context, a zero context and a null text. The expected "[]" shows that none
// of these adds output, and none of them stops expansion.
int WrongContext(std::uintptr_t context, TagEmitFn emit) {
  emit(context + 1, "wrong");
  emit(0, "zero");
  emit(context, nullptr);
  return 1;
}
// The expected "SRV|<!.Plain>|100%" shows three things about emitted text: server tags are
// expanded, table tags stay literal, and "%%" collapses to one percent.
int Nested(std::uintptr_t context, TagEmitFn emit) {
  emit(context, "<!.Server>|<!.Plain>|100%%");
  return 1;
}
// A handler that throws must end expansion with kHandlerFailed, as the throwing-handler test
// checks, rather than let the exception escape.
int Throws(std::uintptr_t, TagEmitFn) {
  throw std::runtime_error("handler fault");
}
// The text is static, so the emitted pointer stays valid after the handler returns. Three calls
// give 3000 bytes, which is above the 2500 limit used in the too-large test.
int Big(std::uintptr_t context, TagEmitFn emit) {
  static const std::string text(1000, 'x');
  emit(context, text.c_str());
  return 1;
}

// The entry with a null name ends the table. An entry with a null handler is not expanded and
// stays literal.
const TagTableEntry kTable[] = {
    {"Plain", &Plain},   {"Twice", &Twice}, {"WrongContext", &WrongContext}, {"Nested", &Nested},
    {"Throws", &Throws}, {"Big", &Big},     {"NoHandler", nullptr},          {nullptr, nullptr},
};

// Only "Server" resolves. A false return leaves the tag text unchanged in the output.
const platform::http::ServerTagLookup kServer = [](std::string_view name, std::string& out) {
  if (name != "Server") return false;
  out += "SRV";
  return true;
};

// The limit of 1 << 20 (1048576 bytes) is far above any case here, so every expansion through this
// helper is expected to return kDone.
std::string Expand(std::string_view text, const TagTableEntry* table = kTable) {
  std::string out;
  EXPECT_EQ(ExpandTemplate(text, table, kServer, 1 << 20, out), ExpandResult::kDone);
  return out;
}

TEST(HttpEmitRule, DoublePercentGivesOneOtherPercentsPass) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Percents pair off from the left. "%%%" becomes one "%" from the pair plus the lone "%", giving
  // "%%", and "%%%%" is two pairs, giving "%%".
  const Case cases[] = {
      {"", ""},      {"100%%", "100%"}, {"%d %s %", "%d %s %"},
      {"%%%", "%%"}, {"%%%%", "%%"},    {"a%%b%%c", "a%b%c"},
      {"%", "%"},    {"%%d", "%d"},
  };
  for (const Case& c : cases) {
    std::string out;
    platform::http::AppendEmitted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(HttpTemplateExpansion, ReplacesKnownTagsAndKeepsEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "<!.<!.Plain>>" only the inner tag is a tag, so the result is the outer "<!." plus "plain"
  // plus ">". A space inside a name, as in "<!.Pla in>", means the text is not a tag.
  const Case cases[] = {
      {"no tags at all", "no tags at all"},
      {"<!.Plain>", "plain"},
      {"a<!.Plain>b<!.Plain>c", "aplainbplainc"},
      {"<!.plain>", "<!.plain>"},  // names are case-sensitive
      {"<!.Unknown>", "<!.Unknown>"},
      {"<!.NoHandler>", "<!.NoHandler>"},
      {"<!.Server>", "SRV"},
      {"<!.>", "<!.>"},
      {"<!.", "<!."},
      {"x<!.Plain", "x<!.Plain"},
      {"<!.Pla in>", "<!.Pla in>"},
      {"<!.<!.Plain>>", "<!.plain>"},
      {"<!.Twice>", "one,two"},
      {"[<!.WrongContext>]", "[]"},
      // Server tags are expanded in handler output, the caller's tags are not, and the emit
      // rule applies to handler output only.
      {"<!.Nested>", "SRV|<!.Plain>|100%"},
      {"100%% <!-- comment --> <!DOCTYPE html>", "100%% <!-- comment --> <!DOCTYPE html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in), c.out) << c.in;
  // With no table, caller tags stay literal while server tags still expand.
  EXPECT_EQ(Expand("<!.Plain><!.Server>", nullptr), "<!.Plain>SRV");
}

// A 200-character name is too long to count as a tag, so the text is copied unchanged.
TEST(HttpTemplateExpansion, OverlongNamesAreNotTags) {
  const std::string name(200, 'N');
  const std::string text = "<!." + name + ">";
  EXPECT_EQ(Expand(text), text);
}

TEST(HttpTemplateExpansion, StopsOnAThrowingHandlerOrWhenTooLarge) {
  std::string out;
  EXPECT_EQ(ExpandTemplate("a<!.Throws>b", kTable, kServer, 1 << 20, out),
            ExpandResult::kHandlerFailed);
  out.clear();
  EXPECT_EQ(ExpandTemplate("<!.Big><!.Big><!.Big>", kTable, kServer, 2500, out),
            ExpandResult::kTooLarge);
  out.clear();
  // Literal text counts toward the limit as well: 3000 plain bytes exceed 2500.
  EXPECT_EQ(ExpandTemplate(std::string(3000, 'y'), kTable, kServer, 2500, out),
            ExpandResult::kTooLarge);
}

TEST(HttpServerTags, AddressScriptEscapesWhatWouldBreakIt) {
  using platform::http::IpAddressesScript;
  EXPECT_EQ(IpAddressesScript({}),
            "\nvar NetworkIpAddressCount = 0;\nvar NetworkIpAddresses = [];\n");
  EXPECT_EQ(IpAddressesScript({"10.0.0.2", "fe80::1"}),
            "\nvar NetworkIpAddressCount = 2;\nvar NetworkIpAddresses = [{Address: \"10.0.0.2\"}, "
            "{Address: \"fe80::1\"}];\n");
  const std::string hostile = IpAddressesScript({"\"</script><b>\\\n"});
  EXPECT_EQ(hostile.find("</script>"), std::string::npos);
  EXPECT_NE(hostile.find("{Address: \"\\\"\\x3C/script\\x3E\\x3Cb\\x3E\\\\\\x0A\"}"),
            std::string::npos)
      << hostile;
}

TEST(HttpServerTags, TextValuesAreHtmlEscaped) {
  EXPECT_EQ(platform::EscapeHtml("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  std::string out;
  // The account-name tag gives non-empty text, while another name with the same "String" prefix is
  // not known.
  EXPECT_TRUE(platform::http::LookupServerTag("StringUserAccountName", out));
  EXPECT_FALSE(out.empty());
  EXPECT_FALSE(platform::http::LookupServerTag("StringOther", out));
}

}  // namespace
