// The exchange files as the diagnostics program writes and reads them, read back through the
// profile functions the agent uses, and the language tables.
#include "diagprogram/exchange.h"

#include <gtest/gtest.h>

#include "diag/catalog.h"
#include "diagprogram/messages.h"
#include "platform/profile.h"
#include "tests/support/test_support.h"

namespace diag::program {
namespace {

using platform::ReadProfileString;
using testing_support::ScratchDirectory;

// Three devices with tests of the form {keyword, description, media}. The drive's description
// carries double quotes and angle brackets to show how the writer changes them. Only the removable
// drive's test has the media value 1.
std::vector<CatalogDeviceEntry> SampleDevices() {
  return {
      {"Processors",
       "Processors",
       "2 x Example CPU",
       {{"Arithmetic Test", "Arithmetic Test on every core", 0},
        {"Checksum Test", "Checksum Test on every core", 0}}},
      {"Drive_sda",
       "Hard Drive /dev/sda",
       "Disk \"quoted\" <b>, 500 GB",
       {{"Read Test", "Sequential Read Test", 0}, {"ZDP Test", "Drive Self-Test", 0}}},
      {"Removable_sr0", "CD/DVD Drive /dev/sr0", "DVD", {{"Media Read Test", "Media", 1}}},
  };
}

// Checks four things: the header keys sit in the Diagnostics section, the sections follow the
// order of the device list, each device's keys are numbered from 1, and no file named path plus
// ".new" is left once the write returns.
TEST(CatalogFile, WrittenInTheAgentFormat) {
  ScratchDirectory dir;
  const std::string path = dir.file("NV_REM.INI");
  // WriteCatalog reports success as 1, so an ASSERT stops the test before reading a file that was
  // never written.
  ASSERT_EQ(WriteCatalog(path, {"1.0.0", "2026-12-12", "14:00"}, SampleDevices()), 1);
  EXPECT_EQ(ReadProfileString("Diagnostics", "QDXFrontEndVersion", path), "1.0.0");
  EXPECT_EQ(ReadProfileString("Diagnostics", "QDXFrontEndDate", path), "2026-12-12");
  EXPECT_EQ(ReadProfileString("Diagnostics", "QDXFrontEndTime", path), "14:00");
  // An empty read stands for an absent key: the Diagnostics section carries only the front-end
  // version, date and time, not a test count.
  EXPECT_EQ(ReadProfileString("Diagnostics", "NumberOfTests", path), "");

  // The call fills the buffer with the section names one after another, each ended by a NUL, and
  // returns the number of characters it wrote.
  char names[512];
  const std::uint32_t length =
      platform::GetPrivateProfileSectionNamesA(names, sizeof names, path.c_str());
  std::vector<std::string> sections;
  // The step uses the name just appended, plus one for its NUL, so "Diagnostics" at 0 moves the
  // next read to 12.
  for (std::uint32_t at = 0; at < length;
       at += static_cast<std::uint32_t>(sections.back().size()) + 1) {
    sections.emplace_back(names + at);
  }
  EXPECT_EQ(sections,
            (std::vector<std::string>{"Diagnostics", "Processors", "Drive_sda", "Removable_sr0"}));

  EXPECT_EQ(ReadProfileString("Drive_sda", "Title", path), "Hard Drive /dev/sda");
  // The writer drops the double quotes and turns <b> into (b), so the stored value is "Disk quoted
  // (b), 500 GB".
  EXPECT_EQ(ReadProfileString("Drive_sda", "Description", path), "Disk quoted (b), 500 GB");
  EXPECT_EQ(ReadProfileString("Drive_sda", "NumberOfTests", path), "2");
  // Keys are the test's 1-based position joined to the field name, so "1Media" is the Read Test's
  // media value 0, and "2Keyword" is the second test's keyword.
  EXPECT_EQ(ReadProfileString("Drive_sda", "1Media", path), "0");
  EXPECT_EQ(ReadProfileString("Drive_sda", "2Keyword", path), "ZDP Test");
  EXPECT_EQ(ReadProfileString("Drive_sda", "2Description", path), "Drive Self-Test");
  EXPECT_EQ(ReadProfileString("Removable_sr0", "1Media", path), "1");
  EXPECT_FALSE(testing_support::Exists(path + ".new"));
}

// Reads the file back through diag::TestCatalog, the agent's reader. Its first/next walk yields
// each device followed by its tests, filling the four out-parameters and returning false when
// nothing is left.
TEST(CatalogFile, TheAgentsCatalogReadsItBack) {
  ScratchDirectory dir;
  const std::string path = dir.file("NV_REM.INI");
  ASSERT_EQ(WriteCatalog(path, {"1", "d", "t"}, SampleDevices()), 1);
  diag::TestCatalog catalog(path);
  std::vector<std::string> walk;
  std::string title, description, name;
  diag::CatalogItemKind kind;
  for (bool more = catalog.first(&title, &description, &name, &kind); more;
       more = catalog.next(&title, &description, &name, &kind)) {
    // A device line adds its title before the description; a test line has only its description
    // and name.
    walk.push_back((kind == diag::CatalogItemKind::device ? "device " + title + " | " : "test ") +
                   description + " | " + name);
  }
  // The media test's device is left out; the drive self-test marks its device.
  EXPECT_EQ(
      walk,
      (std::vector<std::string>{
          "device Processors | 2 x Example CPU | Processors",
          "test Arithmetic Test on every core | Arithmetic Test",
          "test Checksum Test on every core | Checksum Test",
          "device Hard Drive /dev/sda | Disk quoted (b), 500 GB (* Drive Self-Test) | Drive_sda",
          "test Sequential Read Test | Read Test",
          "test Drive Self-Test | ZDP Test",
      }));
  // Only two devices remain because the removable drive, whose one test needs media, is left out.
  ASSERT_EQ(catalog.deviceCount(), 2);
  EXPECT_EQ(catalog.devices()[1].description, "Disk quoted (b), 500 GB (* Drive Self-Test)");
}

// A section from an earlier file must not survive. Writing replaces the file rather than merging
// keys into it.
TEST(CatalogFile, ReplacesAnOldCatalogWhole) {
  ScratchDirectory dir;
  const std::string path = dir.file("NV_REM.INI");
  // The old file uses CRLF line endings, like the files the writer itself produces.
  testing_support::WriteFile(path, "[Old_Device]\r\nNumberOfTests=1\r\n");
  ASSERT_EQ(WriteCatalog(path, {"1", "d", "t"}, SampleDevices()), 1);
  EXPECT_EQ(ReadProfileString("Old_Device", "NumberOfTests", path), "");
}

TEST(ConfigRecordFile, WriteFailsCleanlyWhereTheDirectoryIsMissing) {
  ScratchDirectory dir;
  // Writing into a directory that does not exist returns 0. The write in the next line then shows
  // the success case.
  EXPECT_EQ(WriteConfigRecord(dir.file("missing/NOW.LOG"), {}), 0);
  ASSERT_EQ(WriteConfigRecord(dir.file("NOW.LOG"), {{"System", {{"Product", "Model 7"}}}}), 1);
  // One record section is written as its title, a rule of 46 underscores, one "key: value" line
  // per entry, and a blank line.
  EXPECT_EQ(testing_support::ReadFile(dir.file("NOW.LOG")),
            "System\n" + std::string(46, '_') + "\nProduct: Model 7\n\n");
}

// The request has more than one problem built in. NumberOfTests=3 limits the entries read to 1
// through 3. Entry 2 has no comma and is skipped. Entry 3 splits at a comma with no space after
// it. This leaves two tests.
TEST(RequestFile, ReadsNumberedEntriesAndTheDurationBound) {
  ScratchDirectory dir;
  const std::string path = dir.file("NV_RTEST.INI");
  testing_support::WriteFile(
      path,
      "[Remote Tests]\r\n1=Processors, Arithmetic Test\r\n"
      "2=no comma here\r\n3=Drive_sda,Read Test\r\n4=Memory, Pattern Test\r\n"
      "NumberOfTests=3\r\nTestType=1\r\nTestDurationMs=150\r\n");
  const TestRequest request = ReadTestRequest(path);
  ASSERT_TRUE(request.readable);
  ASSERT_EQ(request.tests.size(), 2u);  // entry 4 lies beyond NumberOfTests
  // The space after the comma in entry 1 is trimmed, so the keyword is "Arithmetic Test" and not "
  // Arithmetic Test".
  EXPECT_EQ(request.tests[0].section, "Processors");
  EXPECT_EQ(request.tests[0].keyword, "Arithmetic Test");
  EXPECT_EQ(request.tests[1].section, "Drive_sda");
  EXPECT_EQ(request.tests[1].keyword, "Read Test");
  EXPECT_EQ(request.durationMs, 150);
  // A request file that does not exist gives readable false instead of an empty list of tests.
  EXPECT_FALSE(ReadTestRequest(dir.file("absent.ini")).readable);
}

TEST(StatusAndErrorFiles, KeysOfTheAgentFormat) {
  ScratchDirectory dir;
  StatusFile status(dir.file("NV_RSTAT.INI"));
  // Each test's status keys go in a section named section:keyword, here "Drive_sda:Read Test".
  const RequestedTest test{"Drive_sda", "Read Test"};
  status.setLoadPercent(100);
  // The two flags are "currently testing" and "complete". A flag passed as false leaves its key
  // empty, not "0", as the reads below show.
  status.setTestState(test, true, false, "Testing");
  EXPECT_EQ(ReadProfileString("Drive_sda:Read Test", "CurrentlyTesting", status.path()), "1");
  EXPECT_EQ(ReadProfileString("Drive_sda:Read Test", "TestComplete", status.path()), "");
  status.setTestState(test, false, true, "Failed");
  EXPECT_EQ(ReadProfileString("Drive_sda:Read Test", "CurrentlyTesting", status.path()), "");
  EXPECT_EQ(ReadProfileString("Drive_sda:Read Test", "TestComplete", status.path()), "1");
  EXPECT_EQ(ReadProfileString("Drive_sda:Read Test", "Status", status.path()), "Failed");
  EXPECT_FALSE(status.abortRequested());
  // The abort flag is set by another writer after the StatusFile was made. abortRequested sees the
  // change, so it reads the file on each call.
  EXPECT_EQ(platform::WriteProfileString("Overall", "AbortTesting", "1", status.path()), 1);
  EXPECT_TRUE(status.abortRequested());
  EXPECT_EQ(ReadProfileString("Overall", "LoadPercentComplete", status.path()), "100");

  ErrorFile errors(dir.file("NV_RERR.INI"));
  // start writes NumberOfErrors=0 before any error is added.
  errors.start();
  EXPECT_EQ(ReadProfileString("Error List", "NumberOfErrors", dir.file("NV_RERR.INI")), "0");
  // Each addError takes the next number from 1 and rewrites NumberOfErrors, which reads 2 after
  // two calls.
  errors.addError("Drive_sda", "Read Test", "3002", "Read error: it's \"bad\"", "Replace");
  errors.addError("Memory", "Pattern Test", "2001", "Pattern", "Reseat");
  const std::string file = dir.file("NV_RERR.INI");
  EXPECT_EQ(ReadProfileString("Error List", "NumberOfErrors", file), "2");
  EXPECT_EQ(ReadProfileString("Error List", "1Device", file), "Drive_sda");
  EXPECT_EQ(ReadProfileString("Error List", "1Keyword", file), "Read Test");
  EXPECT_EQ(ReadProfileString("Error List", "1ErrorNumber", file), "3002");
  // The apostrophe and double quotes are removed from the stored description.
  EXPECT_EQ(ReadProfileString("Error List", "1Description", file), "Read error: its bad");
  // The key keeps the space of its field name: "2Recommended Action".
  EXPECT_EQ(ReadProfileString("Error List", "2Recommended Action", file), "Reseat");
}

}  // namespace
}  // namespace diag::program
