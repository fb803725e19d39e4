// The diagnostics program started by hand outside an agent directory: it says what it needs and
// writes nothing beside itself (an installed program's directory is read-only at run time).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

using testing_support::RunShellCommand;
using testing_support::ScratchDirectory;

TEST(ProgramByHand, OutsideAnAgentDirectoryItSaysWhatItNeedsAndWritesNothing) {
  for (const char* arguments : {"-s -fNOW.LOG", "-s -rnv_rtest.ini", ""}) {
    SCOPED_TRACE(arguments);
    ScratchDirectory installed;
    std::filesystem::copy_file(NVKQ_AGENT_DIR "/NVKDIAG.EXE", installed.file("NVKDIAG.EXE"));
    const testing_support::CommandOutput result =
        RunShellCommand("cd '" + installed.path() + "' && ./NVKDIAG.EXE " + std::string(arguments));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.errors.rfind("NVKDIAG.EXE: " + installed.path() +
                                      " is no agent directory (it has no ZUDURIZ.INI)",
                                  0),
              0u)
        << result.errors;
    EXPECT_NE(result.errors.find("usage: NVKDIAG.EXE -s -f<record>"), std::string::npos);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(installed.path())) {
      EXPECT_EQ(entry.path().filename(), "NVKDIAG.EXE");
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

}  // namespace
