// A test run in process on a fabricated machine: the settings of ZUDURIZ.INI, the baseline
// record beside the program, and the results as the agent reads them.
#include "diagprogram/run.h"

#include <gtest/gtest.h>

#include "diagprogram/hardware_errors.h"
#include "platform/profile.h"
#include "tests/diagprogram/fake_machine.h"

namespace diag::program {
namespace {

using platform::ReadProfileString;

// A German run on a fabricated machine under sysRoot covers three kinds of result. The hardware
// error log fails against the baseline, the pattern test passes within the configured 4 MB, and
// the drive check passes with a warning.
TEST(TestRun, BaselineWarningsAndSettingsReachTheResultFiles) {
  FakeMachine machine;
  // One memory controller whose corrected count has risen since the baseline.
  const std::string mc = "/sys/devices/system/edac/mc/mc0/";
  // Corrected count 1 against the baseline's "corrected 0" is the rise that makes the log check
  // fail with 2004.
  machine.write(mc + "ce_count", "1\n");
  machine.write(mc + "ue_count", "0\n");
  // The drive health tool reports reallocated sectors: a warning, not a failure.
  machine.script("/usr/sbin/smartctl",
                 "#!/bin/sh\n"
                 "case \"$*\" in *-a*) exec /bin/cat \"${0%/*}/report.json\" ;; esac\n");
  machine.write(
      "/usr/sbin/report.json",
      R"({"smart_status":{"passed":true},"ata_smart_attributes":{"table":[)"
      R"({"id":5,"name":"Reallocated_Sector_Ct","value":99,"thresh":10,"raw":{"value":12}}]}})");
  // 1 GB total and available, more than the 4 MB the test may take.
  machine.write("/proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 1048576 kB\n");

  testing_support::ScratchDirectory dir;
  RunOptions options;
  // The exchange files and the working directory are both the scratch directory, and every machine
  // file is read under the FakeMachine prefix.
  options.paths.directory = dir.path();
  options.workingDirectory = dir.path();
  options.sysRoot = machine.prefix();
  options.language = Language::german;
  // The baseline was taken before the error; its record is in English.
  testing_support::WriteFile(
      dir.file("Base.Log"),
      "Hardware Errors\n" + std::string(46, '_') + "\nEDAC mc0: corrected 0, uncorrected 0\n\n");
  // The administrator lets the memory test take 4 MB at most, leaving nothing else aside.
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "MemoryTestLimitMB", "4", options.paths.handshake()),
      1);
  // With nothing kept aside by MB or percent, the 4 MB limit alone sets the test size. The
  // expected status is 16 of 16 pattern groups over 4 MB.
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "MemoryKeepMB", "0", options.paths.handshake()), 1);
  EXPECT_EQ(
      platform::WriteProfileString("Settings", "MemoryKeepPercent", "0", options.paths.handshake()),
      1);
  // This request uses LF line ends and TestDurationMs=0. It is written in upper case but named in
  // lower case below.
  testing_support::WriteFile(dir.file("NV_RTEST.INI"),
                             "[Remote Tests]\n1=Memory, Hardware Error Log Check\n"
                             "2=Memory, Pattern Test\n3=Drive_sda, ZDP Test\n"
                             "NumberOfTests=3\nTestDurationMs=0\n");
  // RunTests returns 0 although a test fails: the return value is about the run, while results go
  // to the files.
  ASSERT_EQ(RunTests(options, "nv_rtest.ini"), 0);

  const std::string status = options.paths.status();
  const std::string errors = options.paths.errors();
  EXPECT_EQ(ReadProfileString("Overall", "Status", status), "Mindestens ein Test fehlgeschlagen");
  EXPECT_EQ(ReadProfileString("Memory:Hardware Error Log Check", "Status", status),
            "Fehlgeschlagen (2004 - Das Hardwarefehlerprotokoll verzeichnet Speicherfehler)");
  EXPECT_EQ(ReadProfileString("Error List", "NumberOfErrors", errors), "1");
  // The error list names the device by its localized title, not by its section name.
  EXPECT_EQ(ReadProfileString("Error List", "1Device", errors), "Arbeitsspeicher (Memory)");
  EXPECT_EQ(ReadProfileString("Error List", "1ErrorNumber", errors), "2004");
  // The description joins the localized reason with the counts: corrected 1, uncorrected 0, and
  // reference 0 taken from the English baseline record. A German run must therefore read a
  // baseline written in English.
  EXPECT_EQ(ReadProfileString("Error List", "1Description", errors),
            "Das Hardwarefehlerprotokoll verzeichnet Speicherfehler: EDAC mc0: korrigiert 1, nicht "
            "korrigiert 0, Referenz 0");
  EXPECT_EQ(ReadProfileString("Memory:Pattern Test", "Status", status),
            "Bestanden (16 von 16 Mustergruppen über 4 MB)");
  // Only the start of the drive status is fixed, and << prints the whole status on failure.
  EXPECT_EQ(ReadProfileString("Drive_sda:ZDP Test", "Status", status)
                .rfind("Bestanden, mit Warnungen (Reallocated_Sector_Ct 12; Zustand in Ordnung", 0),
            0u)
      << ReadProfileString("Drive_sda:ZDP Test", "Status", status);
}

// The defaults are 10 percent, 512 MB and no limit (0). A percent above 100 is clamped (250 gives
// 100), 0 is accepted for megabytes and limit, and empty, non-numeric or negative values leave the
// defaults in place.
TEST(MemorySettings, ReadFromTheHandshakeFileWithDefaults) {
  testing_support::ScratchDirectory dir;
  const ExchangePaths paths{dir.path()};
  const struct {
    const char* percent;
    const char* megabytes;
    const char* limit;
    MemoryKeep keep;
  } cases[] = {
      {"", "", "", {10, 512, 0}},
      {"25", "1024", "64", {25, 1024, 64}},
      {"250", "0", "0", {100, 0, 0}},
      {"ten", "-5", "12x", {10, 512, 0}},  // not numbers: the defaults stay
  };
  // Each case rewrites all three keys of the same handshake file, so no value carries over from
  // the case before.
  for (const auto& c : cases) {
    EXPECT_EQ(
        platform::WriteProfileString("Settings", "MemoryKeepPercent", c.percent, paths.handshake()),
        1);
    EXPECT_EQ(
        platform::WriteProfileString("Settings", "MemoryKeepMB", c.megabytes, paths.handshake()),
        1);
    EXPECT_EQ(
        platform::WriteProfileString("Settings", "MemoryTestLimitMB", c.limit, paths.handshake()),
        1);
    const MemoryKeep keep = ReadMemorySettings(paths);
    EXPECT_EQ(keep.percent, c.keep.percent) << c.percent;
    EXPECT_EQ(keep.minimumMegabytes, c.keep.minimumMegabytes) << c.megabytes;
    EXPECT_EQ(keep.limitMegabytes, c.keep.limitMegabytes) << c.limit;
  }
}

}  // namespace
}  // namespace diag::program
