// The language tables of the diagnostics program, parsed once from the compiled-in sources.
#include "diagprogram/messages.h"

#include <algorithm>
#include <array>
#include <vector>

#include "diagprogram/text_tables.h"
#include "platform/ascii.h"
#include "platform/resources.h"
#include "platform/utf8.h"

namespace diag::program {
namespace {

// Each language's row pairs the key its text tables are stored under with the codes that select
// it.
struct LanguageEntry {
  Language language;
  // Passed by LanguageKey to the string table set's find and ids as the table to search.
  std::uint16_t key;
  std::string_view codes[2];  // the agent's code, and the usual one for a start by hand
};

// Indexed by the Language value itself, so rows must stay in enum order.
constexpr std::array<LanguageEntry, kLanguageCount> kLanguages{{
    {Language::english, 9, {"EN", "EN"}},
    {Language::german, 7, {"GR", "DE"}},
    {Language::french, 12, {"FR", "FR"}},
    {Language::spanish, 10, {"LA", "ES"}},
    {Language::dutch, 19, {"NL", "NL"}},
    {Language::portuguese, 22, {"BR", "PT"}},
    {Language::swedish, 29, {"SE", "SV"}},
    {Language::japanese, 17, {"JP", "JA"}},
}};

// Fails the build if a row is moved or a language is added out of order, since LanguageKey indexes
// the table without searching it.
static_assert([] {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (static_cast<std::size_t>(kLanguages[i].language) != i) return false;
  }
  return true;
}());

// The numeric code names the description text's id; codeText is the same code kept ready as text
// for ErrorText.
struct ErrorEntry {
  ErrorId id;
  unsigned code;
  std::string_view codeText;
};

// Sized by ErrorId::count, so adding an id without a row leaves a default row that the check below
// rejects.
constexpr std::array<ErrorEntry, static_cast<std::size_t>(ErrorId::count)> kErrors{{
    {ErrorId::cpuArithmetic, 1001, "1001"},
    {ErrorId::cpuChecksum, 1002, "1002"},
    {ErrorId::cpuHardwareErrors, 1003, "1003"},
    {ErrorId::cpuTemperature, 1004, "1004"},
    {ErrorId::cpuAccess, 1009, "1009"},
    {ErrorId::memoryWalkingBits, 2001, "2001"},
    {ErrorId::memoryOwnAddress, 2002, "2002"},
    {ErrorId::memoryRandomPattern, 2003, "2003"},
    {ErrorId::memoryHardwareErrors, 2004, "2004"},
    {ErrorId::memoryCompare, 2005, "2005"},
    {ErrorId::memoryBitPattern, 2006, "2006"},
    {ErrorId::memoryMovingInversions, 2007, "2007"},
    {ErrorId::memoryAccess, 2009, "2009"},
    {ErrorId::diskAccess, 3001, "3001"},
    {ErrorId::diskRead, 3002, "3002"},
    {ErrorId::diskSmartHealth, 3010, "3010"},
    {ErrorId::diskSmartSelfTestLog, 3011, "3011"},
    {ErrorId::diskSmartAccess, 3012, "3012"},
    {ErrorId::diskSmartMissing, 3013, "3013"},
    {ErrorId::diskSmartSectors, 3014, "3014"},
    {ErrorId::diskNvmeHealth, 3015, "3015"},
    {ErrorId::diskSelfTestFailed, 3016, "3016"},
    {ErrorId::netAccess, 4001, "4001"},
    {ErrorId::netNoLink, 4002, "4002"},
    {ErrorId::netLoopback, 4003, "4003"},
    {ErrorId::unknownTest, 9001, "9001"},
    {ErrorId::requestMissing, 9002, "9002"},
    {ErrorId::requestEmpty, 9003, "9003"},
}};

// Holds the same order rule as for kLanguages: ErrorDescriptionId and LookUpError index by the
// id's value.
static_assert([] {
  for (std::size_t i = 0; i < kErrors.size(); ++i) {
    if (static_cast<std::size_t>(kErrors[i].id) != i) return false;
  }
  return true;
}());

// An action's id lies this far above its description's, clear of every error code.
constexpr unsigned kActionOffset = 10000;

// LookUpStatus indexes this by the StatusWord's value, so its order is the order of StatusWord.
constexpr std::array<TextId, 9> kStatusTexts{
    TextId::passed,     TextId::failed,  TextId::aborted,
    TextId::notRun,     TextId::testing, TextId::allPassed,
    TextId::someFailed, TextId::noTests, TextId::passedWithWarnings,
};

// Handed out by NamedTextIds as the list of the TextIds this file knows by name.
constexpr TextId kNamedIds[] = {
    TextId::passed,
    TextId::failed,
    TextId::aborted,
    TextId::notRun,
    TextId::testing,
    TextId::allPassed,
    TextId::someFailed,
    TextId::noTests,
    TextId::passedWithWarnings,
    TextId::summaryProcessorPasses,
    TextId::summaryMemory,
    TextId::summaryMemoryNotLocked,
    TextId::summaryMemoryPartial,
    TextId::summaryReadWhole,
    TextId::summaryReadSample,
    TextId::summaryLink,
    TextId::summaryLoopback,
    TextId::summaryHealthPassed,
    TextId::summarySelfTestPassed,
    TextId::summarySelfTestStopped,
    TextId::summarySelfTestNotSupported,
    TextId::summaryNoHardwareErrors,
    TextId::summaryCorrectedSinceBaseline,
    TextId::summaryNoBaseline,
    TextId::summaryTemperatures,
    TextId::summaryFans,
    TextId::detailBaseline,
    TextId::summaryNotReported,
    TextId::detailMemoryShortage,
    TextId::detailNotPresent,
    TextId::titleProcessors,
    TextId::processorFallback,
    TextId::titleMemory,
    TextId::memoryInstalled,
    TextId::titleHardDrive,
    TextId::titleSolidStateDrive,
    TextId::titleOpticalDrive,
    TextId::titleRemovableDrive,
    TextId::driveFallback,
    TextId::titleNetwork,
    TextId::networkVirtual,
    TextId::testArithmetic,
    TextId::testChecksum,
    TextId::testHardwareErrorLog,
    TextId::testMemoryPatterns,
    TextId::testSurfaceRead,
    TextId::testDriveHealth,
    TextId::testMediaRead,
    TextId::testLink,
    TextId::testLoopback,
    TextId::sectionSystem,
    TextId::sectionFirmware,
    TextId::sectionBoard,
    TextId::sectionProcessors,
    TextId::sectionMemory,
    TextId::sectionModules,
    TextId::sectionStorage,
    TextId::sectionPci,
    TextId::sectionNetwork,
    TextId::sectionUsb,
    TextId::sectionOperatingSystem,
    TextId::sectionHardwareErrors,
    TextId::labelManufacturer,
    TextId::labelProduct,
    TextId::labelVersion,
    TextId::labelSerialNumber,
    TextId::labelChassisType,
    TextId::labelVendor,
    TextId::labelDate,
    TextId::labelRelease,
    TextId::labelIdentity,
    TextId::labelModel,
    TextId::labelFamily,
    TextId::labelModelNumber,
    TextId::labelStepping,
    TextId::labelMicrocode,
    TextId::labelLogicalProcessors,
    TextId::labelPackages,
    TextId::labelCoresPerPackage,
    TextId::labelCacheSize,
    TextId::labelMaximumClock,
    TextId::labelVirtualization,
    TextId::labelTotal,
    TextId::labelSwap,
    TextId::labelModuleDetails,
    TextId::labelSlot,
    TextId::labelDriveModel,
    TextId::labelDriveSize,
    TextId::labelDriveType,
    TextId::labelDriveRemovable,
    TextId::labelDriveFirmware,
    TextId::labelDriveSerial,
    TextId::labelDrives,
    TextId::labelDevices,
    TextId::labelInterfaces,
    TextId::labelInterfaceDriver,
    TextId::labelInterfaceMac,
    TextId::labelInterfaceSpeed,
    TextId::labelInterfaceLink,
    TextId::labelName,
    TextId::labelKernel,
    TextId::labelKernelBuild,
    TextId::labelArchitecture,
    TextId::labelHostName,
    TextId::valueYes,
    TextId::valueNo,
    TextId::valueUp,
    TextId::valueDown,
    TextId::valueNotReadable,
    TextId::valueNotAvailable,
    TextId::valueNoneFound,
    TextId::valueEmptySlot,
    TextId::valueUnknownSize,
    TextId::valueNoMedium,
    TextId::valueOptical,
    TextId::valueRotational,
    TextId::valueSolidState,
    TextId::valueVirtual,
    TextId::valueUnknown,
    TextId::valueNotReported,
    TextId::valueErrorCounts,
};

// The compiled-in tables, parsed once (thread-safe) with the rules of the agent's own tables.
const platform::StringTableSet& Tables() {
  static const platform::StringTableSet tables(kTextTableSources);
  return tables;
}

// Gives an empty view when the language's table lacks the id, which LookUpTextById takes as the
// cue to fall back.
std::string_view Find(unsigned id, Language language) {
  std::string_view text;
  (void)Tables().find(LanguageKey(language), id, &text);  // absent: an empty text
  return text;
}

}  // namespace

// Matching ignores case: "de" becomes "DE" and selects German by its second code. "GE" is accepted
// for German ahead of the table, and any code found in no row gives English.
Language LanguageFromCode(std::string_view code) {
  std::string upper;
  for (char c : code) upper += platform::AsciiUpper(c);
  if (upper == "GE") return Language::german;
  for (const LanguageEntry& entry : kLanguages) {
    if (upper == entry.codes[0] || upper == entry.codes[1]) return entry.language;
  }
  return Language::english;
}

std::uint16_t LanguageKey(Language language) {
  return kLanguages[static_cast<std::size_t>(language)].key;
}

std::span<const TextId> NamedTextIds() {
  return kNamedIds;
}

// A text missing or empty in the requested language comes from English instead; missing there too,
// the result is empty.
std::string_view LookUpTextById(unsigned id, Language language) {
  const std::string_view text = Find(id, language);
  return text.empty() ? Find(id, Language::english) : text;
}

std::string_view LookUpText(TextId id, Language language) {
  return LookUpTextById(static_cast<unsigned>(id), language);
}

// Replaces {1} to {9} with the argument of that position. For example, "{2} of {1}" with ("3",
// "16") gives "16 of 3". Only one digit is read, so "{10}" is copied as is, and so are "{0}" and a
// placeholder with no argument.
std::string FormatTemplate(std::string_view text,
                           std::initializer_list<std::string_view> arguments) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
        text[i + 2] == '}') {
      const std::size_t index = static_cast<std::size_t>(text[i + 1] - '1');
      // A number past the last argument drops through and copies the brace literally.
      if (index < arguments.size()) {
        result += *(arguments.begin() + index);
        // Skips the digit and the closing brace; the loop's own increment passes the opening one.
        i += 2;
        continue;
      }
    }
    result += text[i];
  }
  return result;
}

std::string FormatText(TextId id, Language language,
                       std::initializer_list<std::string_view> arguments) {
  return FormatTemplate(LookUpText(id, language), arguments);
}

std::vector<unsigned> TableIds(Language language) {
  return Tables().ids(LanguageKey(language));
}

// The error's code is also the id of its description text, e.g. 2005 for memoryCompare.
unsigned ErrorDescriptionId(ErrorId id) {
  return kErrors[static_cast<std::size_t>(id)].code;
}

// For example, memoryCompare's action text has id 12005.
unsigned ErrorActionId(ErrorId id) {
  return kErrors[static_cast<std::size_t>(id)].code + kActionOffset;
}

// Returns the code as text with the description and action, each falling back to English where the
// language lacks it.
ErrorText LookUpError(ErrorId id, Language language) {
  const ErrorEntry& entry = kErrors[static_cast<std::size_t>(id)];
  return {entry.codeText, LookUpTextById(ErrorDescriptionId(id), language),
          LookUpTextById(ErrorActionId(id), language)};
}

std::string_view LookUpStatus(StatusWord word, Language language) {
  return LookUpText(kStatusTexts[static_cast<std::size_t>(word)], language);
}

// Makes a text fit for one line of at most `limit` bytes. Whole multibyte sequences are copied
// unchanged; quotes are dropped; angle brackets become parentheses; control bytes, DEL and bytes
// whose sequence length is 0 become spaces. Spaces are collapsed, and trimmed at both ends.
std::string CleanText(std::string_view text, std::size_t limit) {
  std::string clean;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = platform::Utf8SequenceLength(text, i);
    // Only single bytes go through the replacements below, so a multibyte character is never
    // altered or split.
    if (length > 1) {
      clean.append(text.substr(i, length));
      i += length;
      continue;
    }
    char c = text[i++];
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '`') continue;
    if (c == '<') c = '(';
    if (c == '>') c = ')';
    if (length == 0 || u < 0x20 || u == 0x7f) c = ' ';
    // Leading spaces and a second space in a row are dropped, e.g. "a\t\tb" gives "a b".
    if (c == ' ' && (clean.empty() || clean.back() == ' ')) continue;
    clean += c;
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  // Checked after trimming, so trailing spaces never count against the limit.
  if (clean.size() > limit) {
    // Back to the start of the character the limit falls in, so no character is cut.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    // For example, with limit 5 and a two-byte character at bytes 4 and 5, byte 5 is a
    // continuation byte, so the text is cut to 4 bytes.
    clean.resize(cut);
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean;
}

}  // namespace diag::program
