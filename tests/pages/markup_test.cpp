// Insertion of file and string-table texts into the emitted format, script literals and
// attribute values.
#include "pages/markup.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

// Doubling each "%" lets Rendered give back the original text; the page's own "%%" is left as it
// was. For example, "100%" becomes "100%%".
TEST(MarkupTest, InsertedTextsReachTheBrowserAsWritten) {
  struct Case {
    const char* text;
    const char* inserted;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"100%", "100%%"},
      {"50%% of %d %s", "50%%%% of %%d %%s"},
  };
  for (const Case& c : cases) {
    std::string page = "<TABLE WIDTH=100%%>";
    pages::AppendInserted(page, c.text);
    EXPECT_EQ(page, std::string("<TABLE WIDTH=100%%>") + c.inserted) << c.text;
    EXPECT_EQ(Rendered(page), std::string("<TABLE WIDTH=100%>") + c.text) << c.text;
  }
}

// Quotes, backslashes, CR and LF are escaped, and "</" becomes "<\/", so the text stays inside its
// literal and its script; "%" is still doubled.
TEST(MarkupTest, ScriptTextCannotEndItsLiteralOrScript) {
  struct Case {
    const char* text;
    const char* inserted;
  };
  const Case cases[] = {
      {"Passwords do not match!", "Passwords do not match!"},
      {"Voulez-vous l'annuler ?", "Voulez-vous l\\'annuler ?"},
      {"say \"no\"", "say \\\"no\\\""},
      {"a\\b", "a\\\\b"},
      {"two\r\nlines", "two\\r\\nlines"},
      {"</script>", "<\\/script>"},
      {"100% sure", "100%% sure"},
  };
  for (const Case& c : cases) {
    std::string page;
    pages::AppendScriptText(page, c.text);
    EXPECT_EQ(page, c.inserted) << c.text;
  }
}

// Quotes become character references and "%" is doubled.
TEST(MarkupTest, AttributeTextCannotEndItsValue) {
  std::string page;
  pages::AppendAttributeText(page, "Annuler l'essai \"maintenant\" 100%");
  EXPECT_EQ(page, "Annuler l&#39;essai &quot;maintenant&quot; 100%%");
}

// Leading blanks are skipped, then one sign and digits up to the first non-digit. A sign not
// followed by a digit, or no digits, gives 0. Overflow clamps to the long long maximum, and to its
// negation when negative.
TEST(MarkupTest, IntegersFollowTheExchangeFileRule) {
  struct Case {
    const char* text;
    long long value;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"42", 42},
      {"  7", 7},
      {"\t-3x", -3},
      {"+12", 12},
      {"100 %", 100},
      {"1.5", 1},
      {"- 4", 0},
      {"0040", 40},
      {"99999999999999999999999", std::numeric_limits<long long>::max()},
      {"-99999999999999999999999", -std::numeric_limits<long long>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(pages::ParseInteger(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace pages_test
