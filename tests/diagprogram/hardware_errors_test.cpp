// The hardware error logs: EDAC, AER and machine-check counters read from a fabricated tree,
// their record section, and the Hardware Error Log Check against a baseline record.
#include "diagprogram/hardware_errors.h"

#include <gtest/gtest.h>

#include <cstring>

#include "diagprogram/device_tests.h"
#include "tests/diagprogram/fake_machine.h"

namespace diag::program {
namespace {

// A machine with one memory controller and two DIMMs, a PCIe port with AER counters, machine
// checks handled, and a kernel log and persistent store holding machine-check reports.
void AddErrorSources(FakeMachine& machine, std::uint64_t dimmCorrected,
                     std::uint64_t dimmUncorrected) {
  // The controller's corrected and uncorrected counts equal dimm0's because dimm1 reads 0, so the
  // controller total is the sum of its DIMMs.
  const std::string mc = "/sys/devices/system/edac/mc/mc0/";
  machine.write(mc + "mc_name", "Example IMC\n");
  machine.write(mc + "ce_count", std::to_string(dimmCorrected) + "\n");
  machine.write(mc + "ue_count", std::to_string(dimmUncorrected) + "\n");
  machine.write(mc + "dimm0/dimm_label", "DIMM_A1\n");
  machine.write(mc + "dimm0/dimm_ce_count", std::to_string(dimmCorrected) + "\n");
  machine.write(mc + "dimm0/dimm_ue_count", std::to_string(dimmUncorrected) + "\n");
  machine.write(mc + "dimm1/dimm_label", "DIMM_B1\n");
  machine.write(mc + "dimm1/dimm_ce_count", "0\n");
  machine.write(mc + "dimm1/dimm_ue_count", "0\n");
  const std::string port = "/sys/bus/pci/devices/0000:00:1c.0/";
  // Each AER file lists one "name count" line per error kind. The record uses TOTAL_ERR_COR 2 as
  // the corrected count and the fatal and non-fatal totals, both 0, as the uncorrected one.
  machine.write(port + "aer_dev_correctable",
                "RxErr 0\nBadTLP 1\nBadDLLP 1\nRollover 0\nTimeout 0\nNonFatalErr 0\n"
                "CorrIntErr 0\nHeaderOF 0\nTOTAL_ERR_COR 2\n");
  machine.write(port + "aer_dev_fatal", "Undefined 0\nDLP 0\nTOTAL_ERR_FATAL 0\n");
  machine.write(port + "aer_dev_nonfatal", "Undefined 0\nCmpltTO 0\nTOTAL_ERR_NONFATAL 0\n");
  machine.directory("/sys/devices/system/machinecheck/machinecheck0");
  // Kernel log lines carry a "level,sequence,time,-;" prefix. The line starting with a space
  // continues the one before it. The "events logged" notice and the bank report each count as
  // corrected, which gives 2.
  machine.write("/dev/kmsg",
                "6,1,100,-;Linux version 6.1.0\n"
                "3,2,200,-;mce: [Hardware Error]: Machine check events logged\n"
                "0,3,300,-;mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 5: "
                "9c00000000010090\n"
                " SUBSYSTEM=cpu\n");
  // A 64-byte stored report whose first eight bytes hold the status in host byte order. It is the
  // one uncorrected MCE in "corrected 2, uncorrected 1".
  std::string record(64, '\0');
  const std::uint64_t status = 0xbe00000000800400ull;  // bit 61 set: uncorrected
  std::memcpy(record.data(), &status, sizeof status);
  machine.write("/sys/fs/pstore/mce-erst-1", record);
}

// Returns the first line with that key. A missing key gives "(absent)", which no expected value
// equals, so the comparison fails and shows that text.
std::string Value(const RecordSection& section, std::string_view key) {
  for (const auto& [name, value] : section.lines) {
    if (name == key) return value;
  }
  return "(absent)";
}

// Going by the expected counts: a bank report with status 9c00… counts as corrected and one with
// b200… as uncorrected, with or without the kernel log prefix. Each notice counts as one corrected
// error. Thermal, EDAC and RIP lines count nothing.
TEST(MachineCheckLog, BankReportsByTheirStatusAndNoticesAsCorrected) {
  const struct {
    const char* log;
    ErrorCounts counts;
  } cases[] = {
      {"", {0, 0}},
      {"mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 4: 9c00000000010090\n", {1, 0}},
      {"4,7,9,-;mce: [Hardware Error]: CPU 2: Machine Check Exception: 5 Bank 4: "
       "b200000000070f0f\n",
       {0, 1}},
      {"mce: [Hardware Error]: Machine check events logged\n"
       "mce: [Hardware Error]: Machine check events logged\n",
       {2, 0}},
      {"mce: CPU0: Core temperature above threshold, cpu clock throttled\n", {0, 0}},
      {"EDAC MC0: 1 CE memory read error on DIMM_A1\n", {0, 0}},  // counted by EDAC itself
      {"mce: [Hardware Error]: RIP 10:<ffffffff8100>\n", {0, 0}},
  };
  // The log text is added to the failure message, so a failed comparison names its case.
  for (const auto& c : cases) EXPECT_EQ(CountMachineChecks(c.log), c.counts) << c.log;
}

// One line per controller, per DIMM, per PCI port with AER files, and one for MCE. Each is keyed
// by source and place, so comparing two records shows which counter moved.
TEST(HardwareErrorRecord, EveryCounterAsAStableLine) {
  FakeMachine machine;
  AddErrorSources(machine, 3, 0);
  const HardwareErrors errors = ReadHardwareErrors(machine.prefix());
  const RecordSection section = HardwareErrorSection(errors, Language::english);
  EXPECT_EQ(section.title, "Hardware Errors");
  EXPECT_EQ(Value(section, "EDAC mc0"), "corrected 3, uncorrected 0 (Example IMC)");
  EXPECT_EQ(Value(section, "EDAC mc0 dimm0"), "corrected 3, uncorrected 0 (DIMM_A1)");
  EXPECT_EQ(Value(section, "EDAC mc0 dimm1"), "corrected 0, uncorrected 0 (DIMM_B1)");
  EXPECT_EQ(Value(section, "AER 0000:00:1c.0"), "corrected 2, uncorrected 0");
  // The log's notice and corrected bank report, and the stored uncorrected one.
  EXPECT_EQ(Value(section, "MCE"), "corrected 2, uncorrected 1");
  // Read again, the machine gives the same section: a new error shows as a changed line.
  EXPECT_EQ(HardwareErrorSection(ReadHardwareErrors(machine.prefix()), Language::english).lines,
            section.lines);

  // The same counters in German: the labels change, while numbers and the controller's own name do
  // not.
  const RecordSection german = HardwareErrorSection(errors, Language::german);
  EXPECT_EQ(german.title, "Hardwarefehler");
  EXPECT_EQ(Value(german, "EDAC mc0"), "korrigiert 3, nicht korrigiert 0 (Example IMC)");
}

// The plain FakeMachine has no EDAC, AER or machine-check sources. The section then holds exactly
// one line per source, each with the French "not reported by this machine" text.
TEST(HardwareErrorRecord, AbsentSourcesSaySo) {
  FakeMachine machine;
  const RecordSection section =
      HardwareErrorSection(ReadHardwareErrors(machine.prefix()), Language::french);
  ASSERT_EQ(section.lines.size(), 3u);
  for (const char* key : {"EDAC", "AER", "MCE"}) {
    EXPECT_EQ(Value(section, key), "(non signalé par cette machine)") << key;
  }
}

// The baseline is parsed from a whole formatted record. The count for each key is the same
// whichever language wrote it, and the map has one entry per counter read from the machine.
TEST(BaselineCounts, ReadBackFromARecordInAnyLanguage) {
  FakeMachine machine;
  AddErrorSources(machine, 3, 0);
  const HardwareErrors errors = ReadHardwareErrors(machine.prefix());
  for (Language language : {Language::english, Language::japanese, Language::swedish}) {
    std::vector<RecordSection> record = InspectMachine(machine.prefix(), language).record;
    const auto counts = BaselineErrorCounts(FormatRecord(record));
    ASSERT_TRUE(counts.has_value()) << LanguageKey(language);
    EXPECT_EQ(counts->at("EDAC mc0 dimm0"), (ErrorCounts{3, 0}));
    EXPECT_EQ(counts->at("MCE"), (ErrorCounts{2, 1}));
    EXPECT_EQ(counts->size(), errors.counters.size());
  }
  // A record with no Hardware Errors section gives no baseline at all (nullopt), unlike a section
  // that is present but empty.
  EXPECT_FALSE(BaselineErrorCounts("System\n" + std::string(46, '_') + "\nA: 1, 2\n\n"));
  // A record cut short, even inside its last line, is read as far as it goes.
  const std::string top = "Hardware Errors\n" + std::string(46, '_');
  EXPECT_EQ(BaselineErrorCounts(top)->size(), 0u);
  // A CRLF line ending is accepted. A last line with no newline is still read if it has both
  // counts.
  EXPECT_EQ(BaselineErrorCounts(top + "\r\nMCE: corrected 1, uncorrected 2")->at("MCE"),
            (ErrorCounts{1, 2}));
  // A line cut before its uncorrected count is dropped, leaving the map empty.
  EXPECT_EQ(BaselineErrorCounts(top + "\nMCE: corrected 1")->size(), 0u);
}

TEST(HardwareErrorCheck, UncorrectedOrRisingCountsFailEachInItsScope) {
  // The controller and its DIMM both carry the DIMM's counts in the memory scope. The PCIe port
  // counts in the processor scope, so each check sees only its own lines.
  const auto errors = [](ErrorCounts dimm, ErrorCounts aer) {
    HardwareErrors now;
    now.edacReported = now.aerReported = true;
    now.counters = {{"EDAC mc0", "", ErrorScope::memory, dimm},
                    {"EDAC mc0 dimm0", "DIMM_A1", ErrorScope::memory, dimm},
                    {"AER 0000:00:1c.0", "", ErrorScope::processor, aer}};
    return now;
  };
  using Baseline = std::optional<std::map<std::string, ErrorCounts>>;
  const Baseline before = std::map<std::string, ErrorCounts>{
      {"EDAC mc0", {3, 0}}, {"EDAC mc0 dimm0", {3, 0}}, {"AER 0000:00:1c.0", {2, 0}}};
  // Expected failures per scope. A risen corrected count fails both memory lines. Any uncorrected
  // count fails. Counts below the baseline pass. Without a baseline, only uncorrected counts fail.
  // A counter missing from the baseline fails on its corrected count alone.
  const struct {
    const char* what;
    ErrorCounts dimm;
    ErrorCounts aer;
    Baseline baseline;
    std::size_t memoryFailures;
    std::size_t processorFailures;
  } cases[] = {
      {"as at the baseline", {3, 0}, {2, 0}, before, 0, 0},
      {"one more corrected on the DIMM", {4, 0}, {2, 0}, before, 2, 0},
      {"an uncorrected error on the DIMM", {3, 1}, {2, 0}, before, 2, 0},
      {"a rising PCIe count", {3, 0}, {5, 0}, before, 0, 1},
      {"counters reset by a restart", {0, 0}, {0, 0}, before, 0, 0},
      {"no baseline: corrected errors pass", {9, 0}, {9, 0}, std::nullopt, 0, 0},
      {"no baseline: uncorrected ones fail", {9, 1}, {9, 0}, std::nullopt, 2, 0},
      {"a counter new since the baseline",
       {3, 0},
       {2, 0},
       std::map<std::string, ErrorCounts>{{"EDAC mc0", {3, 0}}},
       1,
       1},
  };
  for (const auto& c : cases) {
    const HardwareErrors now = errors(c.dimm, c.aer);
    EXPECT_EQ(
        CheckHardwareErrors(now, c.baseline, ErrorScope::memory, Language::english).failures.size(),
        c.memoryFailures)
        << c.what;
    EXPECT_EQ(CheckHardwareErrors(now, c.baseline, ErrorScope::processor, Language::english)
                  .failures.size(),
              c.processorFailures)
        << c.what;
  }
  // The DIMM reads 4 against a baseline of 3. failures[1] is the DIMM's line with its label, and
  // corrected is 4, not 8, although both memory counters read 4.
  const ErrorCheck rising =
      CheckHardwareErrors(errors({4, 0}, {2, 0}), before, ErrorScope::memory, Language::english);
  EXPECT_EQ(rising.failures[1], "EDAC mc0 dimm0 (DIMM_A1): corrected 4, uncorrected 0, baseline 3");
  EXPECT_EQ(rising.corrected, 4u) << "a controller's count holds its DIMMs'";
}

TEST(HardwareErrorLogCheck, AgainstTheBaselineRecordBesideTheProgram) {
  FakeMachine machine;
  AddErrorSources(machine, 3, 0);
  testing_support::ScratchDirectory agent;
  TestContext context;
  context.sysRoot = machine.prefix();
  context.language = Language::german;

  // No baseline yet: the corrected errors are reported, nothing fails in memory.
  const TestOutcome first = RunHardwareErrorCheck(ErrorScope::memory, context);
  EXPECT_EQ(first.result, TestResult::passed);
  EXPECT_NE(first.summary.find("kein Referenzprotokoll"), std::string::npos) << first.summary;
  // The stored uncorrected machine check fails the processors' check.
  const TestOutcome processors = RunHardwareErrorCheck(ErrorScope::processor, context);
  ASSERT_EQ(processors.result, TestResult::failed);
  EXPECT_EQ(processors.failures[0].id, ErrorId::cpuHardwareErrors);
  EXPECT_NE(processors.failures[0].detail.find("MCE: korrigiert 2, nicht korrigiert 1"),
            std::string::npos)
      << processors.failures[0].detail;

  // The baseline is the record of today; one more corrected error fails memory.
  testing_support::WriteFile(agent.file("BASE.LOG"),
                             FormatRecord(InspectMachine(machine.prefix()).record));
  context.baselineRecord = agent.file("BASE.LOG");
  const TestOutcome same = RunHardwareErrorCheck(ErrorScope::memory, context);
  EXPECT_EQ(same.result, TestResult::passed);
  EXPECT_NE(same.summary.find("keine neuen seit dem Referenzprotokoll"), std::string::npos);
  // Writes the sources again with a DIMM count of 4, one more corrected error than the baseline,
  // so the memory check fails and names DIMM_A1.
  AddErrorSources(machine, 4, 0);
  const TestOutcome risen = RunHardwareErrorCheck(ErrorScope::memory, context);
  ASSERT_EQ(risen.result, TestResult::failed);
  EXPECT_EQ(risen.failures[0].id, ErrorId::memoryHardwareErrors);
  EXPECT_NE(risen.failures[0].detail.find("DIMM_A1"), std::string::npos);

  // A machine without the sources passes, saying so.
  FakeMachine bare;
  // Switches the same context to a machine without the sources. The summary is then exactly the
  // "not reported" text.
  context.sysRoot = bare.prefix();
  const TestOutcome nothing = RunHardwareErrorCheck(ErrorScope::memory, context);
  EXPECT_EQ(nothing.result, TestResult::passed);
  EXPECT_EQ(nothing.summary, "von diesem Rechner nicht gemeldet");
}

}  // namespace
}  // namespace diag::program
