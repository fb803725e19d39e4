// The device-selection rows and the Begin Testing script: the exact text, the listed names and
// slow-device flags, the "LC" variant, and rows that never overrun the caller's area.
#include "diag/device_selection.h"
#include "state/page_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/catalog.h"
#include "state/request_state.h"
#include "state/strings.h"
#include "tests/support/test_support.h"

namespace {

using diag::BuildDeviceSelection;
using diag::TestCatalog;
using testing_support::AgentSandbox;
using testing_support::WriteFile;

constexpr std::size_t kAreaSize = 92160;
constexpr std::uint16_t kEnglish = 9;

struct Device {
  std::string title;
  std::string description;
  int tests = 1;
};

std::string CatalogIni(const std::vector<Device>& devices) {
  std::string ini = "[Diagnostics]\r\nQDXFrontEndVersion=1\r\n";
  for (std::size_t d = 0; d < devices.size(); ++d) {
    ini += "[S" + std::to_string(d + 1) + "]\r\nTitle=" + devices[d].title +
           "\r\nDescription=" + devices[d].description +
           "\r\nNumberOfTests=" + std::to_string(devices[d].tests) + "\r\n";
    for (int k = 1; k <= devices[d].tests; ++k) {
      const std::string n = std::to_string(k);
      ini += n + "Media=0\r\n" + n + "Keyword=K" + n + "\r\n" + n + "Description=T" + n + "\r\n";
    }
  }
  return ini;
}

class DeviceSelection : public testing::Test {
 protected:
  void SetUp() override {
    state::languageState.pageLanguage = kEnglish;
    state::requestState.lcMarker = false;
    area_.assign(kAreaSize, '\0');
  }
  void TearDown() override {
    state::languageState.pageLanguage = 0;
    state::requestState.lcMarker = false;
    state::beginTestingScript.clear();
  }

  std::size_t Build(const std::vector<Device>& devices) {
    WriteFile(sandbox_.agentFile("NV_REM.INI"), CatalogIni(devices));
    TestCatalog catalog;
    return BuildDeviceSelection(catalog, area_.data(), area_.size());
  }
  std::string Rows() const { return std::string(area_.data()); }

  AgentSandbox sandbox_;
  std::vector<char> area_;
};

const char kPrologue[] =
    "\n"
    "var TestMsg = \"\";\n"
    "var msg = \"?LANG=&OPTION=TEST\";\n"
    "var DeviceChecked=false;\n"
    "var AlertFlag=false;\n";

const char kEpilogue[] =
    "msg += \"&end\"\n"
    "var cMsg;\n"
    "if(DeviceChecked == false)\n"
    "{ cMsg = \"No devices have been selected for testing.\\n\\n\"\n"
    "  cMsg += \"Please check the box of the device(s) to be tested\\n\"\n"
    "  cMsg += \"and then press the Begin Testing button.\"\n"
    "  alert(cMsg)\n"
    "}\n"
    "else\n"
    "{ cMsg = \"The following devices have been selected for testing:\\n\\n\"\n"
    "  cMsg += TestMsg;\n"
    "  if(AlertFlag)\n"
    "    cMsg += \"\\n\\nTesting of these devices may take an extensive period of time.\\n\";\n"
    "  cMsg += \"\\n\\nPress OK to Begin Testing or Cancel to change selections\"\n"
    "  if(confirm(cMsg))\n"
    "     location=msg\n"
    "}\n";

TEST_F(DeviceSelection, RowsAndScriptAreExact) {
  // Device 2 has a backslash and trailing blanks in its title (quoted in the file, or the profile
  // reader would trim them), and several tests, which add nothing to rows or script. Markup in a
  // description shows as text.
  const std::size_t length =
      Build({{"Network", "Ethernet <b>100</b>", 1}, {"\"Drive C:\\  \"", "Primary", 3}});

  const std::string rows =
      "<TR><TD ALIGN=LEFT><FONT FACE=ARIAL SIZE=2><INPUT TYPE=CHECKBOX NAME=D_1><B>Network:</B>"
      "&nbsp;&nbsp;Ethernet &lt;b&gt;100&lt;/b&gt;</FONT></TD></TR>"
      "<TR><TD ALIGN=LEFT><FONT FACE=ARIAL SIZE=2><INPUT TYPE=CHECKBOX NAME=D_2><B>"
      "Drive C:\\  :</B>&nbsp;&nbsp;Primary</FONT></TD></TR>";
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(length, rows.size());

  const std::string script = std::string(kPrologue) +
                             "if(form.D_1.checked){\n"
                             "msg += \"&d1\";\n"
                             "TestMsg += \"Network\\n\";\n"
                             "DeviceChecked = true;\n"
                             "AlertFlag += 0;\n"
                             "}\n"
                             "if(form.D_2.checked){\n"
                             "msg += \"&d2\";\n"
                             "TestMsg += \"Drive C:\\n\";\n"
                             "DeviceChecked = true;\n"
                             "AlertFlag += 1;\n"
                             "}\n" +
                             kEpilogue;
  EXPECT_EQ(state::beginTestingScript, script);
}

// A catalog's texts cannot add markup to the rows nor leave the script's string: the Begin
// Testing button keeps working whatever a device is called.
TEST_F(DeviceSelection, TitlesAndDescriptionsStayText) {
  const std::string title = "Evil\"'</script><script>alert(1)</script>";
  Build({{"\"" + title + "\"", "<img src=x onerror=alert(2)> \"quoted\"", 1}});
  const std::string rows = Rows();
  EXPECT_EQ(rows.find("<script"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("<img"), std::string::npos) << rows;
  EXPECT_NE(rows.find("&lt;img src=x onerror=alert(2)&gt; &quot;quoted&quot;"), std::string::npos)
      << rows;
  const std::string& script = state::beginTestingScript;
  EXPECT_EQ(script.find("</script"), std::string::npos) << script;
  // The title's line of the script is one well-formed string: no quote of the title ends it.
  const std::size_t start = script.find("TestMsg += \"Evil");
  ASSERT_NE(start, std::string::npos) << script;
  const std::string line = script.substr(start, script.find('\n', start) - start);
  EXPECT_EQ(line,
            "TestMsg += \"Evil\\\"\\x27\\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)"
            "\\x3C/script\\x3E\\n\";");
}

TEST_F(DeviceSelection, EmptyCatalogGivesNoRowsAndAScriptWithoutDevices) {
  state::beginTestingScript = "stale";
  EXPECT_EQ(Build({}), 0u);
  EXPECT_EQ(Rows(), "");
  EXPECT_EQ(state::beginTestingScript, std::string(kPrologue) + kEpilogue);
}

TEST_F(DeviceSelection, LcMarkerCarriesIntoTheRequest) {
  state::requestState.lcMarker = true;
  Build({});
  EXPECT_EQ(
      state::beginTestingScript.substr(0, state::beginTestingScript.find("var DeviceChecked")),
      "\nvar TestMsg = \"\";\nvar msg = \"?LC&LANG=&OPTION=TEST\";\n");
}

struct ListingCase {
  const char* fileValue;
  const char* title;
  const char* listed;
  char alert;
};

class DeviceListing : public DeviceSelection, public testing::WithParamInterface<ListingCase> {};

TEST_P(DeviceListing, ListedNameAndSlowDeviceFlag) {
  Build({{GetParam().fileValue, "", 1}});
  const std::string& script = state::beginTestingScript;
  EXPECT_NE(script.find(std::string("TestMsg += \"") + GetParam().listed + "\\n\";\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find(std::string("AlertFlag += ") + GetParam().alert + ";\n"),
            std::string::npos);
  // The row keeps the title as it stands.
  EXPECT_NE(Rows().find(std::string("<B>") + GetParam().title + ":</B>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Titles, DeviceListing,
                         testing::Values(ListingCase{"Hard Drive", "Hard Drive", "Hard Drive", '1'},
                                         ListingCase{"System Memory", "System Memory",
                                                     "System Memory", '1'},
                                         ListingCase{"hard drive", "hard drive", "hard drive", '0'},
                                         ListingCase{"MEMORY", "MEMORY", "MEMORY", '0'},
                                         ListingCase{"A:\\", "A:\\", "A:", '0'},
                                         ListingCase{"C:\\Drive", "C:\\Drive", "C: Drive", '1'},
                                         ListingCase{"\"Modem \t \"", "Modem \t ", "Modem", '0'}));

TEST_F(DeviceSelection, TenOrMoreDevicesKeepTheirNumbers) {
  std::vector<Device> devices;
  for (int d = 1; d <= 11; ++d) devices.push_back({"Dev" + std::to_string(d), "", 2});
  Build(devices);
  EXPECT_NE(Rows().find("NAME=D_11><B>Dev11:"), std::string::npos);
  EXPECT_NE(state::beginTestingScript.find("if(form.D_11.checked){\nmsg += \"&d11\";\n"),
            std::string::npos);
}

TEST_F(DeviceSelection, RowsStopBeforeTheAreaWouldOverflow) {
  Build({{"One", "", 1}, {"Two", "", 1}});
  const std::string firstRow = Rows().substr(0, Rows().find("<TR>", 1));

  // Room for the first row and its zero only; a guard byte beyond the area must stay intact.
  std::vector<char> small(firstRow.size() + 2, '#');
  TestCatalog catalog;
  const std::size_t length = BuildDeviceSelection(catalog, small.data(), firstRow.size() + 1);
  EXPECT_EQ(length, firstRow.size());
  EXPECT_EQ(std::string(small.data()), firstRow);
  EXPECT_EQ(small.back(), '#');
  // The script names only the checkbox the page shows.
  EXPECT_NE(state::beginTestingScript.find("form.D_1."), std::string::npos);
  EXPECT_EQ(state::beginTestingScript.find("form.D_2."), std::string::npos);

  // An area exactly the first row's size leaves no room for its zero: no row at all, and the
  // guard byte just past the area stays intact.
  std::vector<char> exact(firstRow.size() + 1, '#');
  EXPECT_EQ(BuildDeviceSelection(catalog, exact.data(), firstRow.size()), 0u);
  EXPECT_EQ(exact.front(), '\0');
  EXPECT_EQ(exact.back(), '#');
  EXPECT_EQ(state::beginTestingScript.find("form.D_1."), std::string::npos);

  char one = '#';
  EXPECT_EQ(BuildDeviceSelection(catalog, &one, 1), 0u);
  EXPECT_EQ(one, '\0');
}

TEST_F(DeviceSelection, HundredLongDevicesStayWithinTheDeviceTableArea) {
  // Long titles and descriptions: 100 rows would need far more than 92,160 bytes.
  std::vector<Device> devices;
  for (int d = 1; d <= 100; ++d) {
    devices.push_back({std::string(500, 'T') + std::to_string(d), std::string(500, 'd'), 1});
  }
  area_.push_back('#');  // guard byte just past the area handed over
  WriteFile(sandbox_.agentFile("NV_REM.INI"), CatalogIni(devices));
  TestCatalog catalog;
  ASSERT_EQ(catalog.deviceCount(), 100);
  const std::size_t length = BuildDeviceSelection(catalog, area_.data(), kAreaSize);
  EXPECT_LT(length, kAreaSize);
  EXPECT_EQ(Rows().size(), length);
  EXPECT_EQ(area_.back(), '#');
  std::size_t rowCount = 0;
  for (std::size_t at = Rows().find("<TR>"); at != std::string::npos;
       at = Rows().find("<TR>", at + 1)) {
    ++rowCount;
  }
  EXPECT_GT(rowCount, 50u);
  EXPECT_LT(rowCount, 100u);
  // Every shown row has its script block and no other device has one.
  EXPECT_NE(state::beginTestingScript.find("form.D_" + std::to_string(rowCount) + "."),
            std::string::npos);
  EXPECT_EQ(state::beginTestingScript.find("form.D_" + std::to_string(rowCount + 1) + "."),
            std::string::npos);
}

}  // namespace
