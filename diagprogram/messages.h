// Every text the diagnostics program writes for people (catalog titles and test descriptions,
// status words and summaries, error descriptions and recommended actions, the configuration
// record's titles and labels) in the eight languages the agent asks for, and the cleaning that
// makes any text safe for the exchange files.
//
// The texts are resource tables compiled in from diagprogram/strings/*.txt, one per language,
// in the agent's table format: lines "id=text", UTF-8. A text may hold the arguments "{1}" to
// "{9}", which FormatText fills in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace diag::program {

enum class Language { english, german, french, spanish, dutch, portuguese, swedish, japanese };
inline constexpr std::size_t kLanguageCount = 8;

// "-l" codes as the agent passes them (EN, GR, FR, LA, NL, BR, SE, JP), and the usual language
// codes for a program started by hand (DE, GE, ES, PT, SV, JA), in any case. Every other code
// gives English.
Language LanguageFromCode(std::string_view code);

// The key of the language's table, numbered like the agent's own string tables (English 9).
std::uint16_t LanguageKey(Language language);

// Ids of the texts. Error descriptions and actions have no names here: their ids follow from the
// error code (ErrorDescriptionId, ErrorActionId).
enum class TextId : std::uint16_t {
  // Status words and result summaries.
  passed = 1,
  failed = 2,
  aborted = 3,
  notRun = 4,
  testing = 5,
  allPassed = 6,
  someFailed = 7,
  noTests = 8,
  passedWithWarnings = 9,
  summaryProcessorPasses = 10,
  summaryMemory = 11,
  summaryMemoryNotLocked = 12,
  summaryMemoryPartial = 13,
  summaryReadWhole = 14,
  summaryReadSample = 15,
  summaryLink = 16,
  summaryLoopback = 17,
  summaryHealthPassed = 18,
  summarySelfTestPassed = 19,
  summarySelfTestStopped = 20,
  summarySelfTestNotSupported = 21,
  summaryNoHardwareErrors = 22,
  summaryCorrectedSinceBaseline = 23,
  summaryNoBaseline = 24,
  summaryTemperatures = 25,
  summaryFans = 26,
  detailBaseline = 27,
  summaryNotReported = 28,
  detailMemoryShortage = 29,
  detailNotPresent = 30,
  // Catalog titles, descriptions and test descriptions.
  titleProcessors = 40,
  processorFallback = 41,
  titleMemory = 42,
  memoryInstalled = 43,
  titleHardDrive = 44,
  titleSolidStateDrive = 45,
  titleOpticalDrive = 46,
  titleRemovableDrive = 47,
  driveFallback = 48,
  titleNetwork = 49,
  networkVirtual = 50,
  testArithmetic = 60,
  testChecksum = 61,
  testHardwareErrorLog = 62,
  testMemoryPatterns = 63,
  testSurfaceRead = 64,
  testDriveHealth = 65,
  testMediaRead = 66,
  testLink = 67,
  testLoopback = 68,
  // Configuration record: section titles.
  sectionSystem = 100,
  sectionFirmware = 101,
  sectionBoard = 102,
  sectionProcessors = 103,
  sectionMemory = 104,
  sectionModules = 105,
  sectionStorage = 106,
  sectionPci = 107,
  sectionNetwork = 108,
  sectionUsb = 109,
  sectionOperatingSystem = 110,
  sectionHardwareErrors = 111,
  // Configuration record: labels.
  labelManufacturer = 120,
  labelProduct = 121,
  labelVersion = 122,
  labelSerialNumber = 123,
  labelChassisType = 124,
  labelVendor = 125,
  labelDate = 126,
  labelRelease = 127,
  labelIdentity = 128,
  labelModel = 129,
  labelFamily = 130,
  labelModelNumber = 131,
  labelStepping = 132,
  labelMicrocode = 133,
  labelLogicalProcessors = 134,
  labelPackages = 135,
  labelCoresPerPackage = 136,
  labelCacheSize = 137,
  labelMaximumClock = 138,
  labelVirtualization = 139,
  labelTotal = 140,
  labelSwap = 141,
  labelModuleDetails = 142,
  labelSlot = 143,
  labelDriveModel = 144,
  labelDriveSize = 145,
  labelDriveType = 146,
  labelDriveRemovable = 147,
  labelDriveFirmware = 148,
  labelDriveSerial = 149,
  labelDrives = 150,
  labelDevices = 151,
  labelInterfaces = 152,
  labelInterfaceDriver = 153,
  labelInterfaceMac = 154,
  labelInterfaceSpeed = 155,
  labelInterfaceLink = 156,
  labelName = 157,
  labelKernel = 158,
  labelKernelBuild = 159,
  labelArchitecture = 160,
  labelHostName = 161,
  // Configuration record: values.
  valueYes = 180,
  valueNo = 181,
  valueUp = 182,
  valueDown = 183,
  valueNotReadable = 184,
  valueNotAvailable = 185,
  valueNoneFound = 186,
  valueEmptySlot = 187,
  valueUnknownSize = 188,
  valueNoMedium = 189,
  valueOptical = 190,
  valueRotational = 191,
  valueSolidState = 192,
  valueVirtual = 193,
  valueUnknown = 194,
  valueNotReported = 195,
  valueErrorCounts = 196,
};

// Every id above, for the checks of the tables.
std::span<const TextId> NamedTextIds();

// The text of `id` in `language`; English when the language's table lacks it; empty only when
// English lacks it too.
std::string_view LookUpText(TextId id, Language language);
// The text of a raw table id (an error's description or action included), as LookUpText.
std::string_view LookUpTextById(unsigned id, Language language);

// The text with "{1}" replaced by the first argument, "{2}" by the second, and so on; a
// placeholder without an argument stays as it is.
std::string FormatText(TextId id, Language language,
                       std::initializer_list<std::string_view> arguments);
std::string FormatTemplate(std::string_view text,
                           std::initializer_list<std::string_view> arguments);

// The ids a language's table holds, ascending, for the checks of the tables.
std::vector<unsigned> TableIds(Language language);

enum class ErrorId {
  cpuArithmetic,
  cpuChecksum,
  cpuHardwareErrors,
  cpuTemperature,
  cpuAccess,
  memoryWalkingBits,
  memoryOwnAddress,
  memoryRandomPattern,
  memoryHardwareErrors,
  memoryCompare,
  memoryBitPattern,
  memoryMovingInversions,
  memoryAccess,
  diskAccess,
  diskRead,
  diskSmartHealth,
  diskSmartSelfTestLog,
  diskSmartAccess,
  diskSmartMissing,
  diskSmartSectors,
  diskNvmeHealth,
  diskSelfTestFailed,
  netAccess,
  netNoLink,
  netLoopback,
  unknownTest,
  requestMissing,
  requestEmpty,
  count
};

// The table ids of an error's texts: the description under the error code itself, the
// recommended action under the code plus 10000.
unsigned ErrorDescriptionId(ErrorId id);
unsigned ErrorActionId(ErrorId id);

struct ErrorText {
  std::string_view code;
  std::string_view description;
  std::string_view action;
};

ErrorText LookUpError(ErrorId id, Language language);

enum class StatusWord {
  passed,
  failed,
  aborted,
  notRun,
  testing,
  allPassed,
  someFailed,
  noTests,
  passedWithWarnings
};

std::string_view LookUpStatus(StatusWord word, Language language);

// A text made safe for the exchange files and the pages that show them: no quotes, no angle
// brackets, no control characters, runs of blanks as one, UTF-8 characters kept whole (a byte
// that does not belong to one becomes a blank), at most `limit` bytes without cutting a
// character.
std::string CleanText(std::string_view text, std::size_t limit = 200);

}  // namespace diag::program
