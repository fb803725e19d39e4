// The device table: progress display, launch failure and selection form, and the progress values
// it leaves for the results pages.
#include <string>

#include "pages/tag_table.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The opening of the transparent spacer image; each caller adds the size and the closing.
const char kSpacer[] = "<img src=\"/QDX/Transpnt.GIF\" ";

// The black line above and below the bar. Its width of 102 is the 100 of the bar plus the two
// one-pixel edges.
std::string Rule() {
  return std::string("<TR><TD BGCOLOR=\"#000000\" COLSPAN=4>") + kSpacer +
         "WIDTH=102 HEIGHT=1></TD></TR>";
}

std::string Edge() {
  return std::string("<TD BGCOLOR=\"#000000\" WIDTH=1>") + kSpacer + "WIDTH=1 HEIGHT=5></TD>";
}

// The expected progress fragment. The blue cell is `shown` wide and the white cell gets the rest
// of 100; at 40 they are 40 and 60. "%%" reaches the browser as one "%".
std::string Progress(const std::string& word, int shown, bool button) {
  const std::string p = std::to_string(shown);
  std::string text = "<CENTER><FONT FACE=ARIAL SIZE=2><B>" + word + p + "%%</B></FONT>" +
                     "<table border=0 cellpadding=0 cellspacing=0>" + Rule() + "<TR>" + Edge() +
                     "<TD align=left BGCOLOR=\"#0000FF\" WIDTH=" + p + ">" + kSpacer +
                     "WIDTH=" + p + " HEIGHT=5></TD>" +
                     "<TD BGCOLOR=\"#FFFFFF\" WIDTH=" + std::to_string(100 - shown) +
                     ">&nbsp;</TD>" + Edge() + Rule() + "</TABLE></CENTER>";
  if (button) {
    text +=
        "<BR><CENTER><INPUT TYPE=BUTTON VALUE='Cancel Testing' ONCLICK='CancelTesting()'>"
        "</CENTER>";
  }
  return text;
}

class DeviceTableTest : public PageTest {
 protected:
  // Writes the [Overall] section of the status file the handler reads its progress from.
  void Status(const std::string& overall) {
    WriteFile(state::agentPaths.rstatIniPath, "[Overall]\n" + overall);
  }
};

// Even while diagnostics run, the handler emits a single blank when the page has no language and
// when a password prompt is needed.
TEST_F(DeviceTableTest, BlankWithoutALanguageOrWhilePrompting) {
  state::runState.diagnosticsRunning = true;
  Status("LoadPercentComplete=40\n");
  EXPECT_EQ(EmitOf(pages::DeviceTableHandler), " ");
  WithLanguage();
  state::requestState.passwordPromptNeeded = true;
  EXPECT_EQ(EmitOf(pages::DeviceTableHandler), " ");
}

TEST_F(DeviceTableTest, ProgressDisplayFollowsTheStatusFile) {
  struct Case {
    const char* name;
    const char* overall;
    bool cancelRequested;
    std::string expected;
    state::ProgressState progress;
  };
  // Testing is shown only once loading is at 100 and PercentComplete is present. The Cancel button
  // appears only below 100 with no cancel requested. Values are clamped to 0 to 100.
  const Case cases[] = {
      {"loading at 40",
       "LoadPercentComplete=40\n",
       false,
       Progress("Loading ... ", 40, false),
       {40, 0, false, false}},
      {"loaded, no test progress yet",
       "LoadPercentComplete=100\n",
       false,
       Progress("Loading ... ", 100, false),
       {100, 0, false, false}},
      {"testing at 0",
       "LoadPercentComplete=100\nPercentComplete=0\n",
       false,
       Progress("Testing ... ", 0, true),
       {100, 0, true, false}},
      {"testing at 55",
       "LoadPercentComplete=100\nPercentComplete=55\n",
       false,
       Progress("Testing ... ", 55, true),
       {100, 55, true, false}},
      {"testing at 100",
       "LoadPercentComplete=100\nPercentComplete=100\n",
       false,
       Progress("Testing ... ", 100, false),
       {100, 100, true, true}},
      {"cancel requested",
       "LoadPercentComplete=100\nPercentComplete=30\n",
       true,
       Progress("Testing ... ", 30, false),
       {100, 30, true, false}},
      // Loading not finished: the test percentage is read but not shown.
      {"loading with test keys",
       "LoadPercentComplete=70\nPercentComplete=20\n",
       false,
       Progress("Loading ... ", 70, false),
       {70, 20, false, false}},
      // Values outside 0 to 100 cannot draw a broken bar.
      {"damaged value",
       "LoadPercentComplete=100\nPercentComplete=250\n",
       false,
       Progress("Testing ... ", 100, false),
       {100, 100, true, true}},
      {"negative value",
       "LoadPercentComplete=-5\n",
       false,
       Progress("Loading ... ", 0, false),
       {0, 0, false, false}},
  };
  for (const Case& c : cases) {
    // Each case needs fresh state, but the fixture resets only around the whole test.
    ResetState();
    WithLanguage();
    state::runState.diagnosticsRunning = true;
    state::requestState.cancelRequested = c.cancelRequested;
    Status(c.overall);
    EXPECT_EQ(EmitOf(pages::DeviceTableHandler), c.expected) << c.name;
    EXPECT_EQ(state::progressState.loadPercent, c.progress.loadPercent) << c.name;
    EXPECT_EQ(state::progressState.testPercent, c.progress.testPercent) << c.name;
    EXPECT_EQ(state::progressState.testPhase, c.progress.testPhase) << c.name;
    EXPECT_EQ(state::progressState.testsFinished, c.progress.testsFinished) << c.name;
  }
}

// Without a status file, loading shows 0 and LoadPercentComplete=15 is written to the file in the
// Windows directory.
TEST_F(DeviceTableTest, MissingLoadProgressShowsZeroAndMarksTheWindowsDirectoryFile) {
  WithLanguage();
  state::runState.diagnosticsRunning = true;
  EXPECT_EQ(EmitOf(pages::DeviceTableHandler), Progress("Loading ... ", 0, false));
  EXPECT_EQ(platform::ReadProfileString("Overall", "LoadPercentComplete",
                                        sandbox.windowsFile("NVKQDXWA.INI")),
            "15");
  // The agent's own copy in the diagnostics directory is not touched.
  EXPECT_FALSE(Exists(state::agentPaths.webAgentIniPath));
}

// The preset progress values are reset by the rendering even though only the failure message is
// emitted.
TEST_F(DeviceTableTest, LaunchFailureShowsOnlyTheMessage) {
  WithLanguage();
  state::runState.launchFailed = true;
  state::progressState = {100, 100, true, true};
  EXPECT_EQ(EmitOf(pages::DeviceTableHandler), "<B>Failed to remotely launch Tessara.</B>");
  // Every rendering starts from fresh progress values.
  EXPECT_FALSE(state::progressState.testPhase);
  EXPECT_FALSE(state::progressState.testsFinished);
  EXPECT_EQ(state::progressState.loadPercent, 0);
}

// While diagnostics run, the progress display is shown even after a launch failure.
TEST_F(DeviceTableTest, RunningWinsOverLaunchFailure) {
  WithLanguage();
  state::runState.diagnosticsRunning = true;
  state::runState.launchFailed = true;
  Status("LoadPercentComplete=40\n");
  EXPECT_EQ(EmitOf(pages::DeviceTableHandler), Progress("Loading ... ", 40, false));
}

}  // namespace
}  // namespace pages_test
