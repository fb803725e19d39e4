// The real agent with the real diagnostics program, through HTTP: what the pages show of a run
// that the program finishes within moments.
#include <string>

#include "tests/faults/agent_harness.h"

namespace {

namespace fs = std::filesystem;
using faults::WaitFor;

constexpr const char* kProgressBar = "BGCOLOR=\"#0000FF\"";
constexpr auto kRunLimit = std::chrono::seconds(90);

class RealProgramPages : public faults::AgentFixture {
 protected:
  void SetUp() override {
    InstallAgent();
    fs::copy_file(NVKQ_AGENT_DIR "/NVKDIAG.EXE", file("NVKDIAG.EXE"),
                  fs::copy_options::overwrite_existing);
    // The administrator's bound on each test keeps the runs short.
    ASSERT_EQ(
        platform::WriteProfileString("Settings", "TestDurationMs", "100", file("ZUDURIZ.INI")), 1);
    ASSERT_NE(StartAgent(), 0);
  }

  static bool Shows(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
  }
};

// The program fails the run's last test and writes its errors, the final percentage and its end
// mark at once, so no page renders the test phase; nobody looks while it runs. The results
// still carry the failure analysis of that test.
TEST_F(RealProgramPages, FailedLastTestShowsItsFailureAnalysis) {
  ASSERT_EQ(Get("/QDX?LANG=EN&OPTION=INSPECT").status, 200);
  std::string page;
  ASSERT_TRUE(WaitFor(
      [&] {
        page = Page();
        return !Shows(page, kProgressBar) && Shows(page, "NAME=D_1");
      },
      kRunLimit))
      << page.substr(0, 3000);

  // A drive this machine does not have, last in the catalog: its test fails at once.
  std::string catalog = testing_support::ReadFile(file("NV_REM.INI"));
  if (!catalog.empty() && catalog.back() != '\n') catalog += "\r\n";
  catalog +=
      "[Drive_nvkqabsent]\r\nTitle=Hard Drive /dev/nvkqabsent\r\nDescription=Drive\r\n"
      "NumberOfTests=1\r\n1Media=0\r\n1Keyword=Read Test\r\n1Description=Sequential Read Test\r\n";
  testing_support::WriteFile(file("NV_REM.INI"), catalog);
  page = Page();
  ASSERT_TRUE(Shows(page, "Hard Drive /dev/nvkqabsent"));
  int devices = 0;
  for (std::size_t at = page.find("NAME=D_"); at != std::string::npos;
       at = page.find("NAME=D_", at + 1)) {
    ++devices;
  }

  ASSERT_EQ(Get("/QDX?LC&LANG=&OPTION=TEST&d" + std::to_string(devices) + "&end").status, 200);
  ASSERT_TRUE(WaitFor([&] { return Handshake("QDXStart") == "0"; }, kRunLimit));
  ASSERT_TRUE(WaitFor(
      [&] {
        page = Page();
        return !Shows(page, kProgressBar);
      },
      kRunLimit));
  EXPECT_TRUE(Shows(page, "Status: ")) << page.substr(0, 3000);
  EXPECT_TRUE(Shows(page, "Failure Analysis and Recommended Repair")) << page.substr(0, 6000);
  EXPECT_TRUE(Shows(page, "Drive_nvkqabsent: Read Test: test failed, error code: "))
      << page.substr(0, 6000);
  // Later views keep it.
  EXPECT_TRUE(Shows(Page(), "Failure Analysis and Recommended Repair"));
}

}  // namespace
