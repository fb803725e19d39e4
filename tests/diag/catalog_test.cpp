// The test catalog read from NV_REM.INI: which sections become devices, which tests are offered,
// the 8-bit test count, the drive-test mark and the buffer limits.
#include "diag/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/agent_paths.h"
#include "tests/support/test_support.h"

namespace {

using diag::CatalogItemKind;
using diag::TestCatalog;
using testing_support::AgentSandbox;
using testing_support::WriteFile;

// The whole walk, one text per item: "D title|description|section" or "T description|keyword".
std::vector<std::string> Walk(TestCatalog& catalog) {
  std::vector<std::string> items;
  std::string title, description, name;
  // Set by first and next; the loop reads it only after one of them returns true.
  CatalogItemKind kind;
  // first starts the walk at the first item and next moves on; each returns false once no item is
  // left. A device item fills title, description and the section name; a test item fills the
  // description and puts the keyword in name.
  for (bool more = catalog.first(&title, &description, &name, &kind); more;
       more = catalog.next(&title, &description, &name, &kind)) {
    if (kind == CatalogItemKind::device) {
      items.push_back("D " + title + "|" + description + "|" + name);
    } else {
      items.push_back("T " + description + "|" + name);
    }
  }
  return items;
}

// Writes NV_REM.INI into the sandbox's agent directory and walks a newly built catalog;
// construction alone reads the file, with no load call.
std::vector<std::string> WalkOf(const AgentSandbox& sandbox, const std::string& ini) {
  WriteFile(sandbox.agentFile("NV_REM.INI"), ini);
  TestCatalog catalog;
  return Walk(catalog);
}

// With no NV_REM.INI, both calls report no item and leave their outputs as they were, so title
// keeps its marker.
TEST(TestCatalog, MissingFileGivesAnEmptyWalk) {
  AgentSandbox sandbox;
  TestCatalog catalog;
  std::string title = "unchanged", description, name;
  CatalogItemKind kind = CatalogItemKind::test;
  EXPECT_FALSE(catalog.first(&title, &description, &name, &kind));
  EXPECT_FALSE(catalog.next(&title, &description, &name, &kind));
  EXPECT_EQ(title, "unchanged");
  EXPECT_EQ(catalog.deviceCount(), 0);
}

// One NV_REM.INI text and the walk expected from it, in Walk's format.
struct CatalogCase {
  const char* name;
  const char* ini;
  std::vector<std::string> walk;
};

class CatalogFiles : public testing::TestWithParam<CatalogCase> {};

TEST_P(CatalogFiles, WalkMatches) {
  AgentSandbox sandbox;
  EXPECT_EQ(WalkOf(sandbox, GetParam().ini), GetParam().walk);
}

// Rules the cases pin down: a section is a device only if NumberOfTests reads as a positive number
// and a test survives; a test is offered only with a Media value reading 0, a keyword and a
// description, and a missing or empty Media excludes it; tests come in number order whatever their
// order in the file; a keyword containing "ZDP Test", even inside other text, adds the next stored
// test's description to its device's description; key names ignore case.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogFiles,
    testing::Values(
        CatalogCase{"SectionsWithoutACountAreNotDevices",
                    "[Diagnostics]\r\nQDXFrontEndVersion=5.1\r\n"
                    "[Zero]\r\nNumberOfTests=0\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n"
                    "[Empty]\r\nNumberOfTests=\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n"
                    "[Missing]\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n"
                    "[Text]\r\nNumberOfTests=abc\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n"
                    "[Real]\r\nTitle=Disk\r\nDescription=Primary\r\nNumberOfTests=1\r\n"
                    "1Media=0\r\n1Keyword=K\r\n1Description=Quick\r\n",
                    {"D Disk|Primary|Real", "T Quick|K"}},
        CatalogCase{"OnlyTestsWithMediaZeroAreOffered",
                    "[Dev]\r\nTitle=T\r\nNumberOfTests=5\r\n"
                    "1Media=1\r\n1Keyword=K1\r\n1Description=D1\r\n"
                    "2Keyword=K2\r\n2Description=D2\r\n"
                    "3Media=0\r\n3Keyword=K3\r\n3Description=D3\r\n"
                    "4Media=\r\n4Keyword=K4\r\n4Description=D4\r\n"
                    "5Media=none\r\n5Keyword=K5\r\n5Description=D5\r\n",
                    // "none" has no leading digits, so it reads as 0: no medium needed.
                    {"D T||Dev", "T D3|K3", "T D5|K5"}},
        CatalogCase{"DevicesWithoutUsableTestsLeaveNoGap",
                    "[A]\r\nTitle=A\r\nNumberOfTests=2\r\n1Media=1\r\n1Keyword=K\r\n"
                    "1Description=D\r\n2Media=0\r\n2Description=NoKeyword\r\n"
                    "[B]\r\nTitle=B\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=K\r\n"
                    "[C]\r\nTitle=C\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=KC\r\n"
                    "1Description=DC\r\n",
                    {"D C||C", "T DC|KC"}},
        CatalogCase{"GapsInTheTestNumbersAreSkipped",
                    "[Dev]\r\nTitle=T\r\nNumberOfTests=4\r\n"
                    "3Media=0\r\n3Keyword=K3\r\n3Description=D3\r\n"
                    "1Media=0\r\n1Keyword=K1\r\n1Description=D1\r\n",
                    {"D T||Dev", "T D1|K1", "T D3|K3"}},
        CatalogCase{"CountIsHeldInEightBits",
                    // 300 counts as 44: test 44 is offered, test 45 is not.
                    "[Big]\r\nTitle=Big\r\nNumberOfTests=300\r\n"
                    "44Media=0\r\n44Keyword=K44\r\n44Description=D44\r\n"
                    "45Media=0\r\n45Keyword=K45\r\n45Description=D45\r\n"
                    // 200 is negative in 8 bits: no tests, no device.
                    "[Negative]\r\nTitle=N\r\nNumberOfTests=200\r\n"
                    "1Media=0\r\n1Keyword=K\r\n1Description=D\r\n"
                    // 256 is 0 in 8 bits: not a device.
                    "[Wrapped]\r\nTitle=W\r\nNumberOfTests=256\r\n"
                    "1Media=0\r\n1Keyword=K\r\n1Description=D\r\n",
                    {"D Big||Big", "T D44|K44"}},
        CatalogCase{"DriveTestMarkDecoratesTheNextStoredTest",
                    "[Disk]\r\nTitle=Disk\r\nDescription=Primary\r\nNumberOfTests=2\r\n"
                    "1Media=0\r\n1Keyword=Read\r\n1Description=Read Test\r\n"
                    "2Media=0\r\n2Keyword=ZDP Test Short\r\n2Description=Drive Self Test\r\n",
                    {"D Disk|Primary (* Drive Self Test)|Disk", "T Read Test|Read",
                     "T Drive Self Test|ZDP Test Short"}},
        CatalogCase{"DriveTestMarkCrossesIntoTheNextDevice",
                    // The drive test has no description: it is skipped, the mark stays set and
                    // the first stored test of the next device decorates that device.
                    "[Disk]\r\nTitle=Disk\r\nDescription=First\r\nNumberOfTests=2\r\n"
                    "1Media=0\r\n1Keyword=Plain\r\n1Description=Plain Test\r\n"
                    "2Media=0\r\n2Keyword=xZDP Testy\r\n"
                    "[Ram]\r\nTitle=Ram\r\nDescription=Second\r\nNumberOfTests=2\r\n"
                    "1Media=0\r\n1Keyword=Walk\r\n1Description=Walking Ones\r\n"
                    "2Media=0\r\n2Keyword=March\r\n2Description=March C\r\n",
                    {"D Disk|First|Disk", "T Plain Test|Plain", "D Ram|Second (* Walking Ones)|Ram",
                     "T Walking Ones|Walk", "T March C|March"}},
        CatalogCase{"DriveTestMarkIsCaseSensitive",
                    "[Disk]\r\nTitle=Disk\r\nDescription=P\r\nNumberOfTests=1\r\n"
                    "1Media=0\r\n1Keyword=zdp test\r\n1Description=Lower\r\n",
                    {"D Disk|P|Disk", "T Lower|zdp test"}},
        CatalogCase{"NamesMatchWithoutRegardToCaseAndTextsStayAsRead",
                    "[dev]\r\ntitle=100% \"sure\"\r\nnumberoftests=1\r\n"
                    "1MEDIA=0\r\n1keyword=K%s\r\n1DESCRIPTION=%d items\r\n",
                    {"D 100% \"sure\"||dev", "T %d items|K%s"}}),
    [](const testing::TestParamInfo<CatalogCase>& info) { return info.param.name; });

// A 600-character title is held as its first 511 characters.
TEST(TestCatalog, ValuesAreCutAt511Characters) {
  AgentSandbox sandbox;
  const std::string longTitle(600, 'x');
  WriteFile(sandbox.agentFile("NV_REM.INI"),
            "[Dev]\r\nTitle=" + longTitle +
                "\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n");
  TestCatalog catalog;
  ASSERT_EQ(catalog.deviceCount(), 1);
  EXPECT_EQ(catalog.devices()[0].title, std::string(511, 'x'));
}

TEST(TestCatalog, SectionsBeyondTheNameListAreNotSeen) {
  AgentSandbox sandbox;
  // The list keeps 510 characters. Fillers take 499 with their zeros and "Early" 6 more, so
  // "LateDevice" starts at 505 and is cut to "LateD", a section that does not exist.
  std::string ini;
  // Four filler names of 99 characters and one of 98, each taking one byte more for its zero in
  // the section list, 499 bytes in all. They have no NumberOfTests, so none becomes a device.
  for (char c = 'a'; c <= 'e'; ++c) {
    ini += "[" + std::string(c == 'e' ? 98 : 99, c) + "]\r\nTitle=filler\r\n";
  }
  // Both sections are complete devices; only where their names fall in the list decides which one
  // is seen.
  for (const char* name : {"Early", "LateDevice"}) {
    ini += std::string("[") + name + "]\r\nTitle=" + name +
           "\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n";
  }
  EXPECT_EQ(WalkOf(sandbox, ini), (std::vector<std::string>{"D Early||Early", "T D|K"}));
}

TEST(TestCatalog, KeepsAtMostOneHundredDevicesAndTests) {
  AgentSandbox sandbox;
  std::string ini;
  // 101 short section names fit in the 512-byte list.
  for (int d = 1; d <= 101; ++d) {
    // Sections 1 to 101 each have one usable test, one more device than the catalog keeps; the
    // first 100 in file order are kept, the last named 100.
    ini += "[" + std::to_string(d) +
           "]\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=K\r\n"
           "1Description=D\r\n";
  }
  // Many comes after the hundredth device, so in this first load it is dropped along with section
  // 101.
  ini += "[Many]\r\nNumberOfTests=120\r\n";
  for (int k = 1; k <= 120; ++k) {
    const std::string n = std::to_string(k);
    ini += n + "Media=0\r\n" + n + "Keyword=K" + n + "\r\n" + n + "Description=D\r\n";
  }
  WriteFile(sandbox.agentFile("NV_REM.INI"), ini);
  TestCatalog catalog;
  ASSERT_EQ(catalog.deviceCount(), 100);
  EXPECT_EQ(catalog.devices().back().sectionName, "100");

  // The many-test section alone: its tests stop at 100.
  WriteFile(sandbox.agentFile("NV_REM.INI"), ini.substr(ini.find("[Many]")));
  // load reads the file again into the same catalog, replacing the 100 devices found before.
  catalog.load();
  ASSERT_EQ(catalog.deviceCount(), 1);
  // Only 100 of the 120 tests are kept, the last being K100, while declaredTestCount still holds
  // the 120 read from the file.
  ASSERT_EQ(catalog.devices()[0].tests.size(), 100u);
  EXPECT_EQ(catalog.devices()[0].tests.back().keyword, "K100");
  EXPECT_EQ(catalog.devices()[0].declaredTestCount, 120);
}

TEST(TestCatalog, FirstRestartsTheWalkAndLoadReadsTheFileAfresh) {
  AgentSandbox sandbox;
  WriteFile(sandbox.agentFile("NV_REM.INI"),
            "[A]\r\nTitle=A\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=K\r\n1Description=D\r\n");
  TestCatalog catalog;
  // Two walks over the same catalog give the same items, so first starts again from the beginning
  // rather than where the previous walk ended.
  EXPECT_EQ(Walk(catalog), Walk(catalog));
  // Only the Diagnostics section, which has no NumberOfTests, so after load the catalog has no
  // devices.
  WriteFile(sandbox.agentFile("NV_REM.INI"), "[Diagnostics]\r\n");
  catalog.load();
  EXPECT_TRUE(Walk(catalog).empty());
}

}  // namespace
