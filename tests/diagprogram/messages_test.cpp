// The diagnostics program's language tables: the codes that choose them, the rules every table
// keeps, and the cleaning that keeps their UTF-8 whole in the exchange files.
#include "diagprogram/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace diag::program {
namespace {

constexpr Language kLanguages[] = {Language::english, Language::german,  Language::french,
                                   Language::spanish, Language::dutch,   Language::portuguese,
                                   Language::swedish, Language::japanese};

// Labels a failure with the language's numeric key.
std::string Name(Language language) {
  return "key " + std::to_string(LanguageKey(language));
}

// The check accepts only lead bytes of 00 to 7F, C2 to DF, E0 to EF and F0 to F4, each followed by
// the right number of 10xxxxxx bytes. For example, é is C3 A9: length 2, and A9 & 0xC0 = 0x80.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    // A sequence that runs past the end of the text is rejected as well as a bad lead byte.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The helper takes three bytes at each '{', such as "{1}", and sorts them. A language that puts
// the placeholders in another order, as Japanese does, still compares equal.
std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    found.emplace_back(text.substr(at, 3));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<unsigned> AllIds(Language language) {
  return TableIds(language);
}

// The agent's codes, such as GR, LA, BR, SE and JP, work alongside lowercase usual codes. Empty,
// unknown, three-letter and one-letter codes fall back to English.
TEST(LanguageCodes, TheAgentsCodesAndTheUsualOnes) {
  const struct {
    const char* code;
    Language language;
  } cases[] = {
      {"EN", Language::english},    {"GR", Language::german},   {"de", Language::german},
      {"GE", Language::german},     {"FR", Language::french},   {"LA", Language::spanish},
      {"es", Language::spanish},    {"NL", Language::dutch},    {"BR", Language::portuguese},
      {"PT", Language::portuguese}, {"SE", Language::swedish},  {"sv", Language::swedish},
      {"JP", Language::japanese},   {"ja", Language::japanese}, {"", Language::english},
      {"IT", Language::english},    {"GRR", Language::english}, {"J", Language::english},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageFromCode(c.code), c.language) << c.code;
}

// The expected ids are the named texts plus one description and one action per error.
TEST(TextTables, EveryTableHoldsTheProgramsIdsAndNoOthers) {
  std::set<unsigned> expected;
  for (TextId id : NamedTextIds()) expected.insert(static_cast<unsigned>(id));
  for (int error = 0; error < static_cast<int>(ErrorId::count); ++error) {
    expected.insert(ErrorDescriptionId(static_cast<ErrorId>(error)));
    expected.insert(ErrorActionId(static_cast<ErrorId>(error)));
  }
  // The size check catches two texts sharing an id, which the set would otherwise merge silently.
  EXPECT_EQ(expected.size(), NamedTextIds().size() + 2 * static_cast<std::size_t>(ErrorId::count))
      << "two texts share an id";
  for (Language language : kLanguages) {
    const std::vector<unsigned> ids = AllIds(language);
    // Each table must hold exactly these ids, no more and no fewer.
    EXPECT_EQ(std::set<unsigned>(ids.begin(), ids.end()), expected) << Name(language);
  }
}

TEST(TextTables, TextsAreCleanUtf8WithinTheirLimits) {
  for (Language language : kLanguages) {
    for (unsigned id : AllIds(language)) {
      const std::string_view text = LookUpTextById(id, language);
      SCOPED_TRACE(Name(language) + " id " + std::to_string(id) + ": " + std::string(text));
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(IsValidUtf8(text));
      // The exchange files' texts reach script literals and a format-style emit unescaped.
      EXPECT_EQ(text.find_first_of("\"'`\\<>%"), std::string_view::npos);
      EXPECT_EQ(CleanText(text, 1000), text) << "blanks and control characters";
      // Catalog and status texts are cut at 200 bytes, errors at 400 with their details.
      EXPECT_LE(text.size(), id < 1000 ? 200u : 300u);
      // Every translation must carry the same placeholders as English, in any order.
      EXPECT_EQ(Placeholders(text), Placeholders(LookUpTextById(id, Language::english)));
    }
  }
}

TEST(TextTables, EachLanguageIsTranslatedWithItsOwnLetters) {
  const struct {
    Language language;
    std::vector<std::string> letters;  // each must occur
    std::vector<std::string> spelled;  // none may occur: letters written out in ASCII
  } cases[] = {
      {Language::german, {"ä", "ö", "ü", "ß"}, {"fuer", "pruef", "zurueck", "laeuft", "Geraet"}},
      {Language::french, {"é", "è", "ç", "’"}, {}},
      {Language::spanish, {"ñ", "á", "é", "í", "ó", "ú"}, {}},
      {Language::dutch, {"ï", "é"}, {}},
      {Language::portuguese, {"ã", "õ", "ç", "á", "ê"}, {}},
      {Language::swedish, {"å", "ä", "ö"}, {}},
      {Language::japanese, {"テスト", "メモリ", "ドライブ", "交換"}, {}},
  };
  for (const auto& c : cases) {
    std::string table;
    // All texts of a language are joined into one string, so a letter counts if it occurs in any
    // text.
    for (unsigned id : AllIds(c.language))
      table += std::string(LookUpTextById(id, c.language)) + "\n";
    for (const std::string& letter : c.letters) {
      EXPECT_NE(table.find(letter), std::string::npos) << Name(c.language) << " lacks " << letter;
    }
    for (const std::string& word : c.spelled) {
      EXPECT_EQ(table.find(word), std::string::npos) << Name(c.language) << " spells " << word;
    }
    // The words people read first differ from the English ones.
    for (int error = 0; error < static_cast<int>(ErrorId::count); ++error) {
      // Each error's description and action must differ from the English ones, so an untranslated
      // copy fails.
      const ErrorText english = LookUpError(static_cast<ErrorId>(error), Language::english);
      const ErrorText own = LookUpError(static_cast<ErrorId>(error), c.language);
      EXPECT_NE(own.description, english.description) << Name(c.language) << " " << own.code;
      EXPECT_NE(own.action, english.action) << Name(c.language) << " " << own.code;
    }
    for (StatusWord word :
         {StatusWord::passed, StatusWord::failed, StatusWord::aborted, StatusWord::allPassed,
          StatusWord::someFailed, StatusWord::noTests, StatusWord::passedWithWarnings}) {
      // The seven status words must also differ from English.
      EXPECT_NE(LookUpStatus(word, c.language), LookUpStatus(word, Language::english))
          << Name(c.language);
    }
  }
}

TEST(TextTables, TitlesKeepWhatTheAgentLooksFor) {
  for (Language language : kLanguages) {
    SCOPED_TRACE(Name(language));
    // The agent warns of long tests when a device title holds Drive or Memory.
    for (TextId slow : {TextId::titleMemory, TextId::titleHardDrive, TextId::titleSolidStateDrive,
                        TextId::titleOpticalDrive, TextId::titleRemovableDrive}) {
      // Titles of slow devices must keep the English word Drive or Memory in every language. Quick
      // ones must hold neither.
      const std::string_view title = LookUpText(slow, language);
      EXPECT_TRUE(title.find("Drive") != title.npos || title.find("Memory") != title.npos) << title;
    }
    for (TextId quick : {TextId::titleProcessors, TextId::titleNetwork}) {
      const std::string_view title = LookUpText(quick, language);
      EXPECT_TRUE(title.find("Drive") == title.npos && title.find("Memory") == title.npos) << title;
    }
    // The comparison pages find a section by the first title that holds its name: no title may
    // hold a later one, or the later section would show the earlier one's lines.
    std::vector<std::string_view> titles;
    // Section titles take consecutive ids from sectionSystem to sectionHardwareErrors. For every
    // pair, the earlier title may not contain the later one.
    for (unsigned id = static_cast<unsigned>(TextId::sectionSystem);
         id <= static_cast<unsigned>(TextId::sectionHardwareErrors); ++id) {
      titles.push_back(LookUpTextById(id, language));
    }
    for (std::size_t i = 0; i < titles.size(); ++i) {
      for (std::size_t j = i + 1; j < titles.size(); ++j) {
        EXPECT_EQ(titles[i].find(titles[j]), std::string_view::npos)
            << titles[i] << " holds " << titles[j];
      }
    }
    // Record values give the corrected count first: the baseline is read back by that order.
    const std::string_view counts = LookUpText(TextId::valueErrorCounts, language);
    // {1}, the corrected count, must come before {2}.
    EXPECT_LT(counts.find("{1}"), counts.find("{2}")) << counts;
    // No digit may follow {2}, so a number read back after it belongs to the count.
    EXPECT_EQ(counts.find_first_of("0123456789", counts.find("{2}") + 3), std::string_view::npos);
    // Names stay as they are.
    EXPECT_NE(LookUpError(ErrorId::diskSmartMissing, language).description.find("smartctl"),
              std::string_view::npos);
    // Tool, package and bus names stay untranslated in every language.
    EXPECT_NE(LookUpError(ErrorId::diskSmartMissing, language).action.find("smartmontools"),
              std::string_view::npos);
    EXPECT_NE(LookUpError(ErrorId::diskNvmeHealth, language).description.find("NVMe"),
              std::string_view::npos);
    EXPECT_NE(LookUpError(ErrorId::cpuHardwareErrors, language).description.find("PCIe"),
              std::string_view::npos);
  }
}

TEST(TextTables, ErrorCodesAreDistinct) {
  std::set<std::string_view> codes;
  for (int error = 0; error < static_cast<int>(ErrorId::count); ++error) {
    codes.insert(LookUpError(static_cast<ErrorId>(error), Language::english).code);
  }
  // Five errors sharing a code would leave fewer than ErrorId::count entries in the set.
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(ErrorId::count));
}

TEST(FormatText, FillsThePlaceholdersInTheLanguagesOrder) {
  EXPECT_EQ(FormatText(TextId::summaryProcessorPasses, Language::english, {"12", "4"}),
            "12 passes on 4 cores");
  // The Japanese text puts {2} before {1}, so the same arguments appear in the other order.
  EXPECT_EQ(FormatText(TextId::summaryProcessorPasses, Language::japanese, {"12", "4"}),
            "4 コアで 12 回実行");
  // A placeholder without an argument stays as written.
  EXPECT_EQ(FormatTemplate("{1} and {3}", {"a"}), "a and {3}") << "a missing argument stays";
  // Inserted values are not scanned again, so the "{2}" inside the argument is not replaced by
  // "x".
  EXPECT_EQ(FormatTemplate("{1}{1}", {"{2}", "x"}), "{2}{2}") << "arguments are not re-read";
}

TEST(CleanText, KeepsCharactersWholeAndDropsWhatCouldBreakAFile) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string clean;
  } cases[] = {
      {"Prüfung der Größe", 200, "Prüfung der Größe"},
      {"テスト中", 200, "テスト中"},
      {"it's \"quoted\" <b>", 200, "its quoted (b)"},
      {"tab\there  and\nline", 200, "tab here and line"},
      {"bad \xFF byte \xC3", 200, "bad byte"},
      {"overlong \xC0\xAF slash", 200, "overlong slash"},
      {"surrogate \xED\xA0\x80 half", 200, "surrogate half"},
      {"ééé", 5, "éé"},       // 6 bytes; the third é would be cut in half
      {"テスト", 7, "テス"},  // 9 bytes; a limit inside the third character drops it
      {"  leading and trailing  ", 200, "leading and trailing"},
  };
  // The cases show the cleaning rules. Invalid bytes, overlong forms and surrogate halves are
  // dropped with the blank around them. The limit keeps only whole characters: with a limit of 5,
  // the third two-byte é would end at byte 6, so it is dropped.
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.text, c.limit), c.clean) << c.text;
}

}  // namespace
}  // namespace diag::program
