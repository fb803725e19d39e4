// Error texts, recommended actions and status words of the diagnostics program, per language.
#pragma once

#include <string>
#include <string_view>

namespace diag::program {

enum class Language { english, german };

// "-l" codes: "GR" (and "DE", "GE") give German; every other code falls back to English.
Language LanguageFromCode(std::string_view code);

enum class ErrorId {
  cpuArithmetic,
  cpuChecksum,
  cpuAccess,
  memoryWalkingBits,
  memoryOwnAddress,
  memoryRandomPattern,
  memoryAccess,
  diskAccess,
  diskRead,
  diskSmartHealth,
  diskSmartSelfTestLog,
  diskSmartAccess,
  diskSmartMissing,
  netAccess,
  netNoLink,
  netLoopback,
  unknownTest,
  requestMissing,
  requestEmpty,
  count
};

struct ErrorText {
  std::string_view code;
  std::string_view description;
  std::string_view action;
};

ErrorText LookUpError(ErrorId id, Language language);

enum class StatusWord { passed, failed, aborted, notRun, testing, allPassed, someFailed, noTests };

std::string_view LookUpStatus(StatusWord word, Language language);

// A text made safe for the exchange files and the pages that show them: no quotes, no angle
// brackets, no control characters, at most `limit` characters.
std::string CleanText(std::string_view text, std::size_t limit = 200);

}  // namespace diag::program
