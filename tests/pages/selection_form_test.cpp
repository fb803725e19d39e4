// The device table's test-selection form around the rows of the device-selection generator.
#include <string>
#include <vector>

#include "diag/catalog.h"
#include "pages/tag_table.h"
#include "state/agent_paths.h"
#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

using testing_support::WriteFile;

const char kCatalog[] =
    "[Diagnostics]\r\nQDXFrontEndVersion=5.1\r\n"
    "[Disk0]\r\nTitle=Disk 100%% Drive\r\nDescription=Primary\r\nNumberOfTests=1\r\n"
    "1Media=0\r\n1Keyword=QUICK\r\n1Description=Quick test\r\n"
    "[Video]\r\nTitle=Video\r\nDescription=Adapter\r\nNumberOfTests=1\r\n"
    "1Media=0\r\n1Keyword=VRAM\r\n1Description=Video memory\r\n";

std::string SelectionForm(bool lc, const std::string& rows) {
  return std::string("<font size=2 face=Arial><a href=\"/QDX/CR.HTM") + (lc ? "?LC" : "") +
         "\">Configuration Record</A>"
         "<CENTER><TABLE BORDER=0 WIDTH=100%%><TR BGCOLOR=\"#006699\"><TD ALIGN=LEFT>"
         "<FONT FACE=ARIAL SIZE=3 COLOR=#FFFFFF><B>Diagnostics Device Test Selections</B>"
         "</FONT></TD></TR></TABLE>"
         "<FORM NAME=DiagTests><TABLE BORDER=0 WIDTH=100%%>" +
         rows +
         "<TR><TD ALIGN=CENTER COLSPAN=3><INPUT TYPE=BUTTON VALUE='Begin Testing' "
         "ONCLICK='BeginTesting(this.form)'></TD></TR></TABLE></FORM></CENTER>";
}

// The generator's rows for the current catalog file, as the browser is to see them.
std::string GeneratedRows() {
  std::vector<char> area(92160, '\0');
  diag::TestCatalog catalog(state::agentPaths.remIniPath);
  const std::size_t length = diag::BuildDeviceSelection(catalog, area.data(), area.size());
  return std::string(area.data(), length);
}

class SelectionFormTest : public PageTest {};

TEST_F(SelectionFormTest, FormHoldsLinkHeadingRowsAndButton) {
  WriteFile(state::agentPaths.remIniPath, kCatalog);
  for (bool lc : {false, true}) {
    ResetState();
    WithLanguage();
    state::requestState.lcMarker = lc;
    const std::string rows = GeneratedRows();
    ASSERT_NE(rows.find("D_2"), std::string::npos);
    state::beginTestingScript.clear();
    const std::string emitted = EmitOf(pages::DeviceTableHandler);
    EXPECT_EQ(emitted, SelectionForm(lc, Doubled(rows))) << lc;
    // The device title's "%" is doubled for the emit function, so it reaches the browser.
    EXPECT_NE(emitted.find("Disk 100%%%% Drive"), std::string::npos);
    // The rendering rebuilt the script that the BeginTesting tag emits next.
    EXPECT_NE(state::beginTestingScript.find("form.D_1"), std::string::npos);
    EXPECT_EQ(Rendered(EmitOf(pages::BeginTestingHandler)), state::beginTestingScript);
  }
}

TEST_F(SelectionFormTest, MissingCatalogStillShowsLinkHeadingAndButton) {
  WithLanguage();
  EXPECT_EQ(EmitOf(pages::DeviceTableHandler), SelectionForm(false, GeneratedRows()));
  EXPECT_FALSE(state::progressState.testPhase);
}

}  // namespace
}  // namespace pages_test
