// Invariants of the nine compiled-in string tables: ids, empty entries, quotes, blanks, UTF-8.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/resources.h"

namespace {

using platform::ResourceLookup;

// Ids 0-63 fill exactly four blocks of 16, so id 64 must be missing.
constexpr unsigned kLastId = 63;

// One compiled table's key and the exact set of ids whose text must be empty.
struct TableRule {
  std::uint16_t key;
  std::set<unsigned> emptyIds;
};

// Adds the range from..to to the listed ids. The default to = 0 is below from = 1, so no range is
// added: Ids({0, 35}, 42, 51) gives 0, 35 and 42-51.
std::set<unsigned> Ids(std::initializer_list<unsigned> ids, unsigned from = 1, unsigned to = 0) {
  std::set<unsigned> result(ids);
  for (unsigned id = from; id <= to; ++id) result.insert(id);
  return result;
}

// Key 19 leaves 42-51 empty, while keys 7, 10, 12, 22 and 29 leave only 50 and 51 empty beyond the
// shared five.
const TableRule kRules[] = {
    {1, Ids({0, 35, 36, 37, 38})},          {9, Ids({0, 35, 36, 37, 38})},
    {17, Ids({0, 35, 36, 37, 38})},         {7, Ids({0, 35, 36, 37, 38, 50, 51})},
    {10, Ids({0, 35, 36, 37, 38, 50, 51})}, {12, Ids({0, 35, 36, 37, 38, 50, 51})},
    {22, Ids({0, 35, 36, 37, 38, 50, 51})}, {29, Ids({0, 35, 36, 37, 38, 50, 51})},
    {19, Ids({0, 35, 36, 37, 38}, 42, 51)},
};

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    // A lead byte gives the sequence length. 0x80-0xC1 are continuation bytes or overlong two-byte
    // leads, and 0xF5 and up are beyond the four-byte range, so these get length 0.
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    // A sequence that runs past the end of the text also fails.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates (0xED followed by 0xA0 or
    // more), and code points above U+10FFFF (0xF4 followed by 0x90 or more).
    if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) >= 0xA0) ||
        (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) >= 0x90)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The view starts empty, so a failed lookup returns "" after the failure is recorded with key and
// id.
std::string Text(std::uint16_t key, unsigned id) {
  std::string_view text;
  EXPECT_EQ(platform::FindStringResource(key, id, &text), ResourceLookup::found)
      << "key " << key << " id " << id;
  return std::string(text);
}

TEST(StringTables, EveryTableHoldsTheSameIdsAndEmptyEntries) {
  for (const TableRule& rule : kRules) {
    for (unsigned id = 0; id <= kLastId; ++id) {
      std::string text = Text(rule.key, id);
      SCOPED_TRACE("key " + std::to_string(rule.key) + " id " + std::to_string(id) + ": " + text);
      // Emptiness must match the rule exactly in both directions: no listed id may hold text, and
      // no other id may be empty.
      EXPECT_EQ(text.empty(), rule.emptyIds.contains(id));
    }
    std::string_view text;
    EXPECT_EQ(platform::FindStringResource(rule.key, kLastId + 1, &text),
              ResourceLookup::blockMissing)
        << "key " << rule.key << " holds ids past " << kLastId;
  }
}

TEST(StringTables, TextsAreSafeForScriptsAndFitTheBuffer) {
  // Only these ids end in exactly one blank; every other non-empty text ends without one.
  const std::set<unsigned> trailingBlank = {31, 32, 45, 46, 47};
  for (const TableRule& rule : kRules) {
    for (unsigned id = 0; id <= kLastId; ++id) {
      std::string text = Text(rule.key, id);
      SCOPED_TRACE("key " + std::to_string(rule.key) + " id " + std::to_string(id) + ": " + text);
      // Texts are inserted unescaped into script string literals.
      EXPECT_EQ(text.find_first_of("'\"\\"), std::string::npos);
      // Bytes are compared as unsigned, so UTF-8 bytes of 0x80 and up pass, and only control
      // characters below 0x20 fail.
      for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "control character";
      EXPECT_TRUE(IsValidUtf8(text));
      // Each text is at most 511 bytes.
      EXPECT_LE(text.size(), 511u);
      if (text.empty()) continue;
      EXPECT_NE(text.front(), ' ');
      if (trailingBlank.contains(id)) {
        EXPECT_TRUE(text.ends_with(' ') && !text.ends_with("  ")) << "one trailing blank";
      } else {
        EXPECT_NE(text.back(), ' ');
      }
    }
  }
}

TEST(StringTables, NamesNumbersAndKeysStayAsTheyAre) {
  for (const TableRule& rule : kRules) {
    SCOPED_TRACE("key " + std::to_string(rule.key));
    EXPECT_NE(Text(rule.key, 1).find("3.00 (05/31/2002 3:00PM)"), std::string::npos);
    EXPECT_EQ(Text(rule.key, 9), "Tessara");
    EXPECT_EQ(Text(rule.key, 11), "Quillon");
    EXPECT_NE(Text(rule.key, 12).find("&copy"), std::string::npos);
    EXPECT_NE(Text(rule.key, 12).find("Norvak"), std::string::npos);
    EXPECT_NE(Text(rule.key, 57).find("F10"), std::string::npos);
    EXPECT_NE(Text(rule.key, 3).find("Tessara"), std::string::npos);
    // Key 19 is exempt from the "Norvak" check on id 43.
    if (rule.key != 19) {
      EXPECT_NE(Text(rule.key, 43).find("Norvak"), std::string::npos);
    }
  }
}

TEST(StringTables, SecondEnglishCopyDiffersOnlyInCopyrightAndPasswordPrompt) {
  for (unsigned id = 0; id <= kLastId; ++id) {
    // Ids 12 and 56 are the only ones that may differ between keys 1 and 9; they are checked
    // below.
    if (id == 12 || id == 56) continue;
    EXPECT_EQ(Text(1, id), Text(9, id)) << "id " << id;
  }
  // Key 9 writes "&copy " without the semicolon, and key 1 writes "&copy;".
  EXPECT_NE(Text(9, 12).find("&copy "), std::string::npos);
  EXPECT_EQ(Text(9, 12).find("&copy;"), std::string::npos);
  EXPECT_NE(Text(1, 12).find("&copy;"), std::string::npos);
  EXPECT_EQ(Text(9, 56), "Please enter the password and press Continue.");
  EXPECT_EQ(Text(1, 56), "Please enter the Password and press Continue.");
}

}  // namespace
