// The three programs an administrator runs by hand answer --help and --version at once, on
// standard output, with the version of the build, and without touching anything.
#include <gtest/gtest.h>

#include <string>

#include "nvkqdx_version.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::RunShellCommand;
using testing_support::ScratchDirectory;

TEST(Commands, HelpAndVersionOfEveryProgram) {
  const struct {
    const char* program;
    const char* arguments;
    const char* output;  // how standard output begins; the version line is exact
    const char* mentions;
  } cases[] = {
      {"nvkqdxag", "--help", "usage: nvkqdxag [-d | -s | -c]\n", "NVKQDX_LISTEN"},
      {"nvkqdxag", "-h", "usage: nvkqdxag [-d | -s | -c]\n", "NVKQDX_SYSTEM_ROOT"},
      // Beside a switch the rule would act on, the question is answered all the same.
      {"nvkqdxag", "-s --help", "usage: nvkqdxag [-d | -s | -c]\n", "Exit status"},
      {"nvkqdxag", "--version", "nvkqdxag ", ""},
      {"NVKDIAG.EXE", "--help", "usage: NVKDIAG.EXE -s -f<record>", "ZUDURIZ.INI"},
      {"NVKDIAG.EXE", "--version", "NVKDIAG.EXE ", ""},
      {"nvkqdx-password", "--help", "usage: nvkqdx-password set | clear | status", "restart"},
      {"nvkqdx-password", "--version", "nvkqdx-password ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
    ScratchDirectory scratch;
    const std::string root = scratch.file("root");
    // From a directory of its own, which nothing may be written into.
    const testing_support::CommandOutput result =
        RunShellCommand("cd '" + scratch.path() + "' && NVKQDX_SYSTEM_ROOT='" + root + "' '" +
                        NVKQ_AGENT_DIR + "/" + c.program + "' " + c.arguments);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    if (std::string(c.arguments) == "--version") {
      EXPECT_EQ(result.output, c.output + std::string(nvkqdx::kVersionDescription) + "\n");
    } else {
      EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << result.output;
      EXPECT_NE(result.output.find(c.mentions), std::string::npos) << result.output;
    }
    EXPECT_FALSE(testing_support::Exists(root)) << "the system directory was made";
  }
}

}  // namespace
