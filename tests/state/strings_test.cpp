// Tests of the language choice and of string loading with its fall-backs.
#include "state/strings.h"
#include "web/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/resources.h"
#include "tests/support/scoped_environment.h"

namespace {

using state::languageState;
using testing_support::ScopedEnvironment;

// Restores the process-wide language state after each test.
class LanguageTest : public ::testing::Test {
 protected:
  // Resetting to a default-constructed state keeps one test's page language and diagnostics
  // argument from leaking into the next. The untouched-field checks in MapAndSelectAreTheTwoSteps
  // rely on this.
  void TearDown() override { languageState = state::LanguageState{}; }
};

// Loads `id` from the key 9 tables, which LANG=EN-US selects below. A nonzero result is reported
// with the id, so callers can compare against the English text directly.
std::string English(unsigned id) {
  char buffer[512];
  EXPECT_EQ(state::LoadStringForLanguage(9, id, buffer, sizeof buffer), 0) << id;
  return buffer;
}

TEST_F(LanguageTest, ApplyRequestLanguageChoosesPageKeyAndDiagnosticsArgument) {
  struct Case {
    std::string parameters;
    std::uint16_t pageLanguage;
    std::string argument;
  };
  // The cases show several rules. Only the first LANG parameter counts. The tag ends at ';' or
  // ','. A region suffix is dropped except PT-BR. Unknown, empty or lower-case values fall back to
  // 9 and -lEN. Italian gets the English page and argument.
  const Case cases[] = {
      {"LANG=EN-US&URL=/QDX&OPTION=INSPECT", 9, "-lEN"},
      {"LANG=DE&URL=/QDX&OPTION=INSPECT", 7, "-lGR"},
      {"LANG=FR", 12, "-lFR"},
      {"LANG=ES", 10, "-lLA"},
      {"LANG=NL", 19, "-lNL"},
      {"LANG=PT-BR&OPTION=INSPECT", 22, "-lBR"},
      {"LANG=SV", 29, "-lSE"},
      {"LANG=JA", 17, "-lJP"},
      {"LANG=IT&OPTION=INSPECT", 9, "-lEN"},
      {"LANG=FR;Q=0.5", 12, "-lFR"},
      {"LANG=;DE", 9, "-lEN"},
      {"LANG=&OPTION=INSPECT", 9, "-lEN"},
      {"LANG=", 9, "-lEN"},
      {"OPTION=INSPECT", 9, "-lEN"},
      {"", 9, "-lEN"},
      {"LANG=DE&LANG=FR", 7, "-lGR"},
      {"URL=/X&LANG=SV-SE,EN;Q=0.8", 29, "-lSE"},
      {"LANG=UNDEFINED", 9, "-lEN"},
      {"LANG=de", 9, "-lEN"},  // the dispatcher upper-cases the request first
  };
  for (const Case& c : cases) {
    // Both fields are set to values no case expects. A case passes only if ApplyRequestLanguage
    // writes both of them.
    languageState.pageLanguage = 0;
    languageState.languageArgument = "stale";
    web::ApplyRequestLanguage(c.parameters);
    EXPECT_EQ(languageState.pageLanguage, c.pageLanguage) << c.parameters;
    EXPECT_EQ(languageState.languageArgument, c.argument) << c.parameters;
  }
}

TEST_F(LanguageTest, MapAndSelectAreTheTwoSteps) {
  std::string argument;
  web::MapDiagnosticsLanguage("Undefined", &argument);
  EXPECT_EQ(argument, "-lEN");
  web::MapDiagnosticsLanguage("JA-JP", &argument);
  EXPECT_EQ(argument, "-lJP");
  // MapDiagnosticsLanguage writes only its out argument. SelectPageLanguage writes only
  // pageLanguage, so each half can be checked alone.
  EXPECT_EQ(languageState.pageLanguage, 0) << "mapping leaves the page language alone";
  web::SelectPageLanguage("NL-BE");
  EXPECT_EQ(languageState.pageLanguage, 19);
  EXPECT_EQ(languageState.languageArgument, "") << "selecting leaves the argument alone";
}

TEST_F(LanguageTest, LoadStringForLanguageResults) {
  struct Case {
    std::uint16_t key;
    unsigned id;
    int result;
  };
  // Result 0 means text was copied. Result 4 comes with ids that have no text in that language, as
  // 35 and 38 in English. Result 1 comes with ids 64 and 999, and with key 3, which has no tables.
  const Case cases[] = {
      {9, 4, 0},  {9, 31, 0},  {7, 4, 0},  {17, 63, 0}, {9, 0, 4},   {9, 35, 4},
      {9, 38, 4}, {19, 42, 4}, {7, 50, 4}, {9, 64, 1},  {9, 999, 1}, {3, 4, 1},
  };
  for (const Case& c : cases) {
    char buffer[512];
    // The buffer starts non-empty so the next check can tell that every nonzero result clears it.
    std::strcpy(buffer, "stale");
    EXPECT_EQ(state::LoadStringForLanguage(c.key, c.id, buffer, sizeof buffer), c.result)
        << "key " << c.key << " id " << c.id;
    EXPECT_EQ(buffer[0] == '\0', c.result != 0) << "key " << c.key << " id " << c.id;
  }
  EXPECT_EQ(English(31), "Testing ... ");
  EXPECT_EQ(English(4), "Overall Test Results");
}

TEST_F(LanguageTest, SmallBufferGetsSizeMinusOneBytes) {
  char buffer[8];
  // Filling with 'x' means the terminator seen afterwards must have been written by the load. Size
  // 8 takes 7 bytes of "Overall Test Results"; size 1 takes only the terminator.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(state::LoadStringForLanguage(9, 4, buffer, 8), 0);
  EXPECT_STREQ(buffer, "Overall");
  EXPECT_EQ(state::LoadStringForLanguage(9, 4, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(LanguageTest, PageStringsFallBackToEnglish) {
  char buffer[512];
  languageState.pageLanguage = 19;
  // Ids 42 to 51 have no Dutch text (key 19, id 42 gives 4 above), so each falls back to the
  // English entry.
  for (unsigned id = 42; id <= 51; ++id) {
    state::LoadPageString(id, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), English(id)) << "Dutch id " << id;
  }
  state::LoadPageString(4, buffer, sizeof buffer);
  EXPECT_NE(std::string(buffer), English(4)) << "Dutch has its own text for id 4";
  EXPECT_FALSE(std::string(buffer).empty());

  languageState.pageLanguage = 7;
  state::LoadPageString(51, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), English(51));

  // Key 3 has no tables at all, so every id comes straight from English.
  languageState.pageLanguage = 3;  // a key without tables
  state::LoadPageString(60, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "Continue");

  state::LoadPageString(36, buffer, sizeof buffer);
  // When English is empty too, the result is an empty string rather than the previous buffer
  // content.
  EXPECT_STREQ(buffer, "") << "empty in English too";
}

TEST_F(LanguageTest, PageStringLoadsIntoTheSharedBuffer) {
  languageState.pageLanguage = 9;
  // PageString returns languageState.textBuffer itself, so each call overwrites the text a
  // previous call returned.
  const char* text = state::PageString(61);
  EXPECT_EQ(text, languageState.textBuffer);
  EXPECT_STREQ(text, "Cancel");
  languageState.pageLanguage = 7;
  EXPECT_STRNE(state::PageString(61), "Cancel");
}

TEST_F(LanguageTest, NeutralStringsFollowTheLocaleThenEnglish) {
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both are removed for the test's duration.
  // That leaves LANG alone to pick the locale in each block.
  ScopedEnvironment all("LC_ALL", std::nullopt);
  ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
  char buffer[512];
  {
    ScopedEnvironment lang("LANG", "de_DE.UTF-8");
    char german[512];
    ASSERT_EQ(state::LoadStringForLanguage(7, 4, german, sizeof german), 0);
    state::LoadNeutralString(4, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, german);
  }
  {
    ScopedEnvironment lang("LANG", "nl_NL.UTF-8");
    state::LoadNeutralString(42, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), English(42)) << "empty in Dutch";
  }
  {
    ScopedEnvironment lang("LANG", "it_IT.UTF-8");
    state::LoadNeutralString(4, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), English(4));
  }
  {
    // Until a request applies a language, page strings are the neutral ones.
    ScopedEnvironment lang("LANG", "sv_SE.UTF-8");
    char swedish[512];
    ASSERT_EQ(state::LoadStringForLanguage(29, 33, swedish, sizeof swedish), 0);
    EXPECT_STREQ(state::PageString(33), swedish);
  }
}

// Tables of the test's own, to reach the conversion limits with texts of chosen length.
class OwnTablesTest : public ::testing::Test {
 protected:
  // Source only points at the string's bytes and copies nothing. The string `table` below is still
  // alive while `tables` is used.
  static platform::StringTableSource Source(std::uint16_t key, const std::string& bytes) {
    return {key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  }
};

TEST_F(OwnTablesTest, ConversionLimitsAndCharacterBoundaries) {
  // Entries are "id=text" lines. Entry 1 has 511 bytes and entry 2 has 512. Entry 3 has 508 bytes
  // plus a three-byte character, 511 in all. Entry 4 is three three-byte characters, 9 bytes.
  // Entry 5 holds an invalid byte, and entry 6 ends inside a sequence.
  const std::string table = "1=" + std::string(511, 'a') + "\n2=" + std::string(512, 'b') +
                            "\n3=" + std::string(508, 'c') + "\xE6\x97\xA5" +
                            "\n4=\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n5=bad \xFF byte\n"
                            "6=cut \xE6\x97\n";
  const platform::StringTableSource sources[] = {Source(17, table), {0, nullptr, 0}};
  platform::StringTableSet tables(sources);

  char buffer[512];
  std::strcpy(buffer, "stale");
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 1, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::strlen(buffer), 511u);

  std::strcpy(buffer, "stale");
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 2, buffer, sizeof buffer), 4)
      << "512 bytes do not fit the conversion buffer";
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 3, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::strlen(buffer), 511u) << "511 bytes ending in a character of three";

  // At most size - 1 bytes, but never half a character.
  char small[6];
  // Size 6 allows 5 bytes. The second character would need bytes 4 to 6, so only the first is
  // copied.
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 4, small, sizeof small), 0);
  EXPECT_STREQ(small, "\xE6\x97\xA5");
  // Size 3 allows 2 bytes, less than one character. The result is still 0, with an empty string.
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 4, small, 3), 0);
  EXPECT_STREQ(small, "");
  char exact[10];
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 4, exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");

  std::strcpy(buffer, "stale");
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 5, buffer, sizeof buffer), 4) << "not UTF-8";
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 6, buffer, sizeof buffer), 4) << "cut sequence";
  // Id 16 is absent and key 9 has no source in this set, so both give 1.
  EXPECT_EQ(state::LoadStringFromTables(tables, 17, 16, buffer, sizeof buffer), 1);
  EXPECT_EQ(state::LoadStringFromTables(tables, 9, 1, buffer, sizeof buffer), 1);
}

}  // namespace
