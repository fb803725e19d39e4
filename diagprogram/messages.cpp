// Error texts, recommended actions and status words of the diagnostics program, per language.
#include "diagprogram/messages.h"

#include <array>

namespace diag::program {
namespace {

struct ErrorEntry {
  ErrorId id;
  std::string_view code;
  std::string_view englishDescription;
  std::string_view englishAction;
  std::string_view germanDescription;
  std::string_view germanAction;
};

// German texts avoid umlauts: the exchange files are single-byte texts read in the system's
// code page, and plain ASCII survives every one of them.
constexpr std::array<ErrorEntry, static_cast<std::size_t>(ErrorId::count)> kErrors{{
    {ErrorId::cpuArithmetic, "1001", "Processor arithmetic gave a wrong result",
     "Check processor cooling and clock settings; replace the processor if the error repeats.",
     "Der Prozessor lieferte ein falsches Rechenergebnis",
     "Kuehlung und Takteinstellungen pruefen; bei Wiederholung den Prozessor ersetzen."},
    {ErrorId::cpuChecksum, "1002", "Processor checksum calculation gave a wrong result",
     "Check processor cooling and clock settings; replace the processor if the error repeats.",
     "Die Pruefsummenberechnung des Prozessors war falsch",
     "Kuehlung und Takteinstellungen pruefen; bei Wiederholung den Prozessor ersetzen."},
    {ErrorId::cpuAccess, "1009", "Cannot access the processors for testing",
     "Run the diagnostics again when the system is less busy.",
     "Kein Zugriff auf die Prozessoren fuer den Test",
     "Die Diagnose erneut starten, wenn das System weniger ausgelastet ist."},
    {ErrorId::memoryWalkingBits, "2001", "Memory walking bit pattern read back wrong",
     "Reseat the memory modules; replace the failing module if the error repeats.",
     "Speicher-Bitmuster (Walking Bits) falsch zurueckgelesen",
     "Speichermodule neu einsetzen; bei Wiederholung das fehlerhafte Modul ersetzen."},
    {ErrorId::memoryOwnAddress, "2002", "Memory own address pattern read back wrong",
     "Reseat the memory modules; replace the failing module if the error repeats.",
     "Speichermuster (eigene Adresse) falsch zurueckgelesen",
     "Speichermodule neu einsetzen; bei Wiederholung das fehlerhafte Modul ersetzen."},
    {ErrorId::memoryRandomPattern, "2003", "Memory random pattern read back wrong",
     "Reseat the memory modules; replace the failing module if the error repeats.",
     "Speicher-Zufallsmuster falsch zurueckgelesen",
     "Speichermodule neu einsetzen; bei Wiederholung das fehlerhafte Modul ersetzen."},
    {ErrorId::memoryAccess, "2009", "Cannot access memory for testing",
     "Close other programs to free memory and run the test again.",
     "Kein Zugriff auf Speicher fuer den Test",
     "Andere Programme schliessen, um Speicher freizugeben, und den Test wiederholen."},
    {ErrorId::diskAccess, "3001", "Cannot access the drive",
     "Run the diagnostics with administrator rights and check that the drive is connected.",
     "Kein Zugriff auf das Laufwerk",
     "Die Diagnose mit Administratorrechten starten und den Anschluss des Laufwerks pruefen."},
    {ErrorId::diskRead, "3002", "The drive reported a read error",
     "Back up the data on the drive and replace the drive.",
     "Das Laufwerk meldete einen Lesefehler",
     "Die Daten des Laufwerks sichern und das Laufwerk ersetzen."},
    {ErrorId::diskSmartHealth, "3010", "The drive reports that it is failing",
     "Back up the data on the drive at once and replace the drive.",
     "Das Laufwerk meldet einen bevorstehenden Ausfall",
     "Die Daten des Laufwerks sofort sichern und das Laufwerk ersetzen."},
    {ErrorId::diskSmartSelfTestLog, "3011", "The drive self-test log records errors",
     "Back up the data on the drive and replace the drive.",
     "Das Selbsttestprotokoll des Laufwerks enthaelt Fehler",
     "Die Daten des Laufwerks sichern und das Laufwerk ersetzen."},
    {ErrorId::diskSmartAccess, "3012", "Cannot access the drive self-test data",
     "Run the diagnostics with administrator rights; the drive may not support self-tests.",
     "Kein Zugriff auf die Selbsttestdaten des Laufwerks",
     "Die Diagnose mit Administratorrechten starten; das Laufwerk unterstuetzt eventuell keine "
     "Selbsttests."},
    {ErrorId::diskSmartMissing, "3013", "Cannot access the drive self-test tool (smartctl)",
     "Install the smartmontools package and run the test again.",
     "Kein Zugriff auf das Selbsttestwerkzeug (smartctl)",
     "Das Paket smartmontools installieren und den Test wiederholen."},
    {ErrorId::netAccess, "4001", "Cannot access the network interface",
     "Check that the network adapter is installed and its driver is loaded.",
     "Kein Zugriff auf die Netzwerkschnittstelle",
     "Pruefen, ob der Netzwerkadapter eingebaut und sein Treiber geladen ist."},
    {ErrorId::netNoLink, "4002", "The network interface has no link",
     "Check the network cable and the port on the switch.",
     "Die Netzwerkschnittstelle hat keine Verbindung",
     "Netzwerkkabel und Anschluss am Switch pruefen."},
    {ErrorId::netLoopback, "4003", "Network loopback data was lost or damaged",
     "Restart the system; reinstall the network driver if the error repeats.",
     "Netzwerk-Loopbackdaten gingen verloren oder waren beschaedigt",
     "System neu starten; bei Wiederholung den Netzwerktreiber neu installieren."},
    {ErrorId::unknownTest, "9001", "The requested test is not available on this system",
     "Inspect the system again and choose the devices anew.",
     "Der angeforderte Test ist auf diesem System nicht verfuegbar",
     "Das System erneut untersuchen und die Geraete neu auswaehlen."},
    {ErrorId::requestMissing, "9002", "Cannot access the test request",
     "Choose the devices to test again.", "Kein Zugriff auf die Testanforderung",
     "Die zu testenden Geraete erneut auswaehlen."},
    {ErrorId::requestEmpty, "9003", "The test request lists no tests",
     "Choose at least one device to test.", "Die Testanforderung enthaelt keine Tests",
     "Mindestens ein Geraet zum Testen auswaehlen."},
}};

static_assert([] {
  for (std::size_t i = 0; i < kErrors.size(); ++i) {
    if (static_cast<std::size_t>(kErrors[i].id) != i) return false;
  }
  return true;
}());

struct StatusEntry {
  StatusWord word;
  std::string_view english;
  std::string_view german;
};

constexpr std::array<StatusEntry, 8> kStatusWords{{
    {StatusWord::passed, "Passed", "Bestanden"},
    {StatusWord::failed, "Failed", "Fehlgeschlagen"},
    {StatusWord::aborted, "Testing aborted", "Test abgebrochen"},
    {StatusWord::notRun, "Not run", "Nicht ausgefuehrt"},
    {StatusWord::testing, "Testing", "Test laeuft"},
    {StatusWord::allPassed, "All tests passed", "Alle Tests bestanden"},
    {StatusWord::someFailed, "One or more tests failed", "Mindestens ein Test fehlgeschlagen"},
    {StatusWord::noTests, "No tests were requested", "Es wurden keine Tests angefordert"},
}};

static_assert([] {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    if (static_cast<std::size_t>(kStatusWords[i].word) != i) return false;
  }
  return true;
}());

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

Language LanguageFromCode(std::string_view code) {
  std::string upper;
  for (char c : code) upper += Upper(c);
  if (upper == "GR" || upper == "DE" || upper == "GE") return Language::german;
  return Language::english;
}

ErrorText LookUpError(ErrorId id, Language language) {
  const ErrorEntry& entry = kErrors[static_cast<std::size_t>(id)];
  if (language == Language::german) {
    return {entry.code, entry.germanDescription, entry.germanAction};
  }
  return {entry.code, entry.englishDescription, entry.englishAction};
}

std::string_view LookUpStatus(StatusWord word, Language language) {
  const StatusEntry& entry = kStatusWords[static_cast<std::size_t>(word)];
  return language == Language::german ? entry.german : entry.english;
}

std::string CleanText(std::string_view text, std::size_t limit) {
  std::string clean;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '`') continue;
    if (c == '<') c = '(';
    if (c == '>') c = ')';
    if (u < 0x20 || u == 0x7f || u >= 0x80) c = ' ';
    if (c == ' ' && (clean.empty() || clean.back() == ' ')) continue;
    clean += c;
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  if (clean.size() > limit) clean.resize(limit);
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean;
}

}  // namespace diag::program
