// A full disk while the difference files are written: the failed comparison leaves no half
// difference file that a later refresh would keep, and the comparison is redone once there is
// room again.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "compare/config_record_comparison.h"
#include "platform/profile.h"
#include "state/agent_paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

using testing_support::AgentSandbox;
using testing_support::ReadFile;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A configuration record of `sections` sections; `variant` changes every fifth line.
std::string Log(int variant) {
  std::string text;
  for (int section = 0; section < 20; ++section) {
    text += "Section " + std::to_string(section) + "\n" + std::string(46, '_') + "\n";
    for (int line = 0; line < 60; ++line) {
      text += "Item " + std::to_string(line) + " = value " +
              std::to_string(line % 5 == 0 ? line * variant : line) + " of section " +
              std::to_string(section) + "\n";
    }
  }
  return text;
}

// Writes zeros into `path` until the file system refuses more.
void FillUp(const std::string& path) {
  std::ofstream filler(path, std::ios::binary | std::ios::app);
  const std::string block(4096, '\0');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = scratch_.path() + "disk";
    std::filesystem::create_directory(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "no small tmpfs can be mounted here";
    }
    mounted_ = true;
    disk_ += "/";
    WriteFile(disk_ + "BASE.LOG", Log(1));
    WriteFile(disk_ + "NOW.LOG", Log(2));
  }
  void TearDown() override {
    if (mounted_) (void)::umount2(disk_.c_str(), MNT_DETACH);
  }

  // One refresh and section load, as a request for the comparison menu makes; the section count.
  int Compare() {
    compare::ConfigRecordComparison comparison(disk_ + "BASE.LOG", disk_ + "NOW.LOG",
                                               state::agentPaths.agentIniPath);
    comparison.loadSections();
    int sections = 0;
    while (sections < compare::kMaxSections && !comparison.sectionTitles()[sections].empty()) {
      ++sections;
    }
    return sections;
  }

  // The difference files of the same logs, computed where there is room.
  std::pair<std::string, std::string> Reference() {
    ScratchDirectory roomy;
    WriteFile(roomy.file("BASE.LOG"), Log(1));
    WriteFile(roomy.file("NOW.LOG"), Log(2));
    compare::ConfigRecordComparison comparison(roomy.file("BASE.LOG"), roomy.file("NOW.LOG"),
                                               state::agentPaths.agentIniPath);
    comparison.loadSections();
    return {ReadFile(roomy.file("BASE.DIF")), ReadFile(roomy.file("NOW.DIF"))};
  }

  void ExpectNoHalfDifferenceFiles() {
    for (const char* name : {"BASE.DIF", "NOW.DIF"}) {
      const std::string path = disk_ + name;
      if (testing_support::Exists(path)) {
        EXPECT_EQ(ReadFile(path).size(), 0u) << name;
      }
    }
  }

  void ExpectCompleteDifferenceFiles(const std::pair<std::string, std::string>& reference) {
    EXPECT_EQ(ReadFile(disk_ + "BASE.DIF"), reference.first);
    EXPECT_EQ(ReadFile(disk_ + "NOW.DIF"), reference.second);
  }

  AgentSandbox sandbox_;  // the stamps go to the sandbox's agent settings file
  ScratchDirectory scratch_;
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDisk, FailedFirstComparisonIsRedoneOnceThereIsRoom) {
  const auto reference = Reference();
  ASSERT_GT(reference.second.size(), 20000u);
  FillUp(disk_ + "FILLER");
  EXPECT_EQ(Compare(), 0);
  ExpectNoHalfDifferenceFiles();

  std::filesystem::remove(disk_ + "FILLER");
  EXPECT_EQ(Compare(), 20);
  ExpectCompleteDifferenceFiles(reference);
}

TEST_F(FullDisk, FailedRewriteWithUnchangedLogsIsNotKeptAsCurrent) {
  const auto reference = Reference();
  ASSERT_EQ(Compare(), 20);
  ExpectCompleteDifferenceFiles(reference);

  // The logs stay as they are; a lost BASE.DIF forces a rewrite, which runs out of room.
  std::filesystem::remove(disk_ + "BASE.DIF");
  FillUp(disk_ + "FILLER");
  EXPECT_EQ(Compare(), 0);
  ExpectNoHalfDifferenceFiles();

  std::filesystem::remove(disk_ + "FILLER");
  EXPECT_EQ(Compare(), 20);
  ExpectCompleteDifferenceFiles(reference);
}

}  // namespace
