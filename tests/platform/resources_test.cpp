// Tests of the string-table resources: parsing of table sources, blocks, and the default key.
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_environment.h"

namespace {

using platform::ResourceLookup;
using platform::StringTableSet;
using platform::StringTableSource;
using testing_support::ScopedEnvironment;

// Passes the view's pointer, reinterpreted as unsigned bytes, and its size under the given key;
// the set reads the literal's storage through that pointer.
StringTableSource Source(std::uint16_t key, std::string_view bytes) {
  return {key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// The output starts as "unchanged", so a lookup that never writes it is visible in the result; the
// tests expect "" even on blockMissing, so find must clear the text when nothing is found. A
// failed status check names the key and id.
std::string Find(const StringTableSet& tables, std::uint16_t key, unsigned id,
                 ResourceLookup expected = ResourceLookup::found) {
  std::string_view text = "unchanged";
  EXPECT_EQ(tables.find(key, id, &text), expected) << "key " << key << " id " << id;
  return std::string(text);
}

TEST(StringTableParsing, LinesCommentsLineBreaksAndTrailingBlanks) {
  constexpr std::string_view kTable =
      "\xEF\xBB\xBF# a comment line\n"
      "\n"
      "1=plain\n"
      "2=trailing blanks  \r\n"
      "3=a=b with equals\n"
      "#4=commented out\n"
      " 5=leading blank in the id is no id\n"
      "x=not an id\n"
      "no equals sign\n"
      "6=\n"
      "7=first\n"
      "7=second\n"
      "8=no final line break";
  // The {0, nullptr, 0} entry ends the source list, as the merge test below relies on.
  const StringTableSource sources[] = {Source(9, kTable), {0, nullptr, 0}};
  StringTableSet tables(sources);

  EXPECT_EQ(Find(tables, 9, 1), "plain");
  // Blanks before the line break stay, but the carriage return of a CRLF ending is dropped.
  EXPECT_EQ(Find(tables, 9, 2), "trailing blanks  ");
  EXPECT_EQ(Find(tables, 9, 3), "a=b with equals");
  // "#4" is a comment, so id 4 has no entry; its block (ids 0-15) exists, so the lookup is found
  // with empty text.
  EXPECT_EQ(Find(tables, 9, 4), "");
  // A blank before the digits makes the line carry no id, so id 5 is absent like id 4.
  EXPECT_EQ(Find(tables, 9, 5), "");
  EXPECT_EQ(Find(tables, 9, 6), "");
  // Of two lines with the same id, the later one wins.
  EXPECT_EQ(Find(tables, 9, 7), "second");
  EXPECT_EQ(Find(tables, 9, 8), "no final line break");
  EXPECT_EQ(Find(tables, 9, 0), "");
  // Id 15 is the last of block 0-15, which exists because of ids 1-8, so it is found empty.
  EXPECT_EQ(Find(tables, 9, 15), "") << "an id past the last one in an existing block";
}

// Ids group into blocks of 16: id / 16 picks the block, e.g. 35 / 16 = 2, the block 32-47.
TEST(StringTableParsing, BlocksWithoutStringsAreMissing) {
  // Block of ids 16-31 holds only empty entries; ids 32-47 hold one string; 48+ nothing.
  constexpr std::string_view kTable = "1=one\n16=\n20=\n40=forty\n";
  const StringTableSource sources[] = {Source(7, kTable), {0, nullptr, 0}};
  StringTableSet tables(sources);

  EXPECT_EQ(Find(tables, 7, 0), "");
  // Entries that are all empty, like 16= and 20=, do not make a block exist.
  EXPECT_EQ(Find(tables, 7, 16, ResourceLookup::blockMissing), "");
  EXPECT_EQ(Find(tables, 7, 31, ResourceLookup::blockMissing), "");
  // Id 35 has no line, but 40=forty makes block 32-47 exist, so 35 is found with empty text.
  EXPECT_EQ(Find(tables, 7, 35), "") << "an empty entry in an existing block is found";
  EXPECT_EQ(Find(tables, 7, 48, ResourceLookup::blockMissing), "");
  // An id beyond 16 bits is reported missing, never found.
  EXPECT_EQ(Find(tables, 7, 70000, ResourceLookup::blockMissing), "");
  EXPECT_EQ(Find(tables, 12, 1, ResourceLookup::blockMissing), "") << "no table for the key";
}

// Both 99999999999 and 65536 exceed the largest 16-bit id, 65535, and are dropped.
TEST(StringTableParsing, OversizedIdsAreIgnoredAndSourcesOfOneKeyMerge) {
  const StringTableSource sources[] = {Source(9, "1=one\n99999999999=huge\n65536=too big\n"),
                                       Source(17, "1=ichi\n"),
                                       Source(9, "2=two\n1=uno\n"),
                                       {0, nullptr, 0},
                                       Source(10, "1=never read\n")};
  StringTableSet tables(sources);
  // The second key-9 source is read after the first, so its 1=uno replaces 1=one; its 2=two adds
  // to the same table.
  EXPECT_EQ(Find(tables, 9, 1), "uno");
  EXPECT_EQ(Find(tables, 9, 2), "two");
  EXPECT_EQ(Find(tables, 17, 1), "ichi");
  // 65535 lies in block 65520-65535; that block stays missing because no valid id falls in it.
  EXPECT_EQ(Find(tables, 9, 65535, ResourceLookup::blockMissing), "");
  // The key-10 source follows the terminator, so it is never parsed.
  EXPECT_EQ(Find(tables, 10, 1, ResourceLookup::blockMissing), "") << "key 0 ends the list";
}

TEST(StringTableParsing, KeyZeroFollowsTheProcessLocale) {
  const StringTableSource sources[] = {
      Source(9, "1=English\n"), Source(7, "1=Deutsch\n"), {0, nullptr, 0}};
  StringTableSet tables(sources);
  // LC_ALL and LC_MESSAGES are unset so that LANG alone picks the language for key 0.
  ScopedEnvironment all("LC_ALL", std::nullopt);
  ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
  {
    ScopedEnvironment lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(Find(tables, 0, 1), "Deutsch");
  }
  {
    ScopedEnvironment lang("LANG", "fr_FR.UTF-8");
    // French maps to key 12, as the next test shows, and this set holds no key-12 table.
    EXPECT_EQ(Find(tables, 0, 1, ResourceLookup::blockMissing), "")
        << "key 0 stands for key 12, which this set lacks";
  }
}

// The first of LC_ALL, LC_MESSAGES and LANG that is set and non-empty decides. Only its letters
// before "_", "." or "@" count, without regard to case: "DE_de" gives 7 and "es" gives 10, but
// "deu" matches nothing. Unset, C, POSIX and unknown languages all fall back to 9.
TEST(DefaultLanguageKey, FromTheFirstNonEmptyLocaleVariable) {
  struct Case {
    std::optional<std::string> lcAll, lcMessages, lang;
    std::uint16_t key;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 9},
      {std::nullopt, std::nullopt, "C", 9},
      {std::nullopt, std::nullopt, "POSIX", 9},
      {std::nullopt, std::nullopt, "de_DE.UTF-8", 7},
      {std::nullopt, std::nullopt, "en_GB.UTF-8", 9},
      {std::nullopt, std::nullopt, "es", 10},
      {std::nullopt, std::nullopt, "fr_CA", 12},
      {std::nullopt, std::nullopt, "ja_JP.UTF-8", 17},
      {std::nullopt, std::nullopt, "nl_BE@euro", 19},
      {std::nullopt, std::nullopt, "pt_BR.UTF-8", 22},
      {std::nullopt, std::nullopt, "sv_SE.UTF-8", 29},
      {std::nullopt, std::nullopt, "it_IT.UTF-8", 9},
      {std::nullopt, std::nullopt, "deu", 9},
      {std::nullopt, std::nullopt, "DE_de", 7},
      {std::nullopt, "sv_SE.UTF-8", "de_DE.UTF-8", 29},
      {"ja_JP.UTF-8", "sv_SE.UTF-8", "de_DE.UTF-8", 17},
      {"", "", "nl_NL.UTF-8", 19},
      {"", "es_ES.UTF-8", "", 10},
  };
  for (const Case& c : cases) {
    // Each case sets all three variables, with std::nullopt meaning unset, as the failure message
    // reports.
    ScopedEnvironment all("LC_ALL", c.lcAll);
    ScopedEnvironment messages("LC_MESSAGES", c.lcMessages);
    ScopedEnvironment lang("LANG", c.lang);
    EXPECT_EQ(platform::DefaultLanguageKey(), c.key)
        << "LC_ALL=" << c.lcAll.value_or("(unset)")
        << " LC_MESSAGES=" << c.lcMessages.value_or("(unset)")
        << " LANG=" << c.lang.value_or("(unset)");
  }
}

TEST(CompiledStringTables, EveryKeyHasATableAndEnglishLoads) {
  // Key 1 has a table besides the eight language keys, and id 9 reads "Tessara" in every one of
  // them.
  for (std::uint16_t key : {1, 7, 9, 10, 12, 17, 19, 22, 29}) {
    std::string_view text;
    EXPECT_EQ(platform::FindStringResource(key, 9, &text), ResourceLookup::found) << key;
    EXPECT_EQ(text, "Tessara") << key;
  }
  std::string_view text;
  EXPECT_EQ(platform::FindStringResource(9, 31, &text), ResourceLookup::found);
  EXPECT_EQ(text, "Testing ... ");
  EXPECT_EQ(platform::FindStringResource(9, 36, &text), ResourceLookup::found);
  EXPECT_EQ(text, "");
  // The compiled tables end at id 63, so block 64-79 is missing.
  EXPECT_EQ(platform::FindStringResource(9, 64, &text), ResourceLookup::blockMissing);
  // Key 3 has no compiled table at all.
  EXPECT_EQ(platform::FindStringResource(3, 1, &text), ResourceLookup::blockMissing);
}

// Request threads may ask for the first string at the same moment: the tables are parsed once.
TEST(CompiledStringTables, FirstLookupsFromSeveralThreadsAgree) {
  // One slot per thread; a slot stays empty if that thread's lookup fails, so the final check
  // catches both failed and differing lookups.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&texts, i] {
      std::string_view text;
      if (platform::FindStringResource(9, 60, &text) == ResourceLookup::found) texts[i] = text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "Continue");
}

}  // namespace
