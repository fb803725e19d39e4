// nvkqdx-password as an administrator uses it: the two entries compare as the password does,
// without regard to case; set and clear say that a running agent needs a restart; a directory
// that is not there is an error, not "not set".
#include <gtest/gtest.h>

#include <string>

#include "mgmtlib/password_store.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::CommandOutput;
using testing_support::RunShellCommand;
using testing_support::ScratchDirectory;

CommandOutput PasswordTool(const std::string& arguments, const std::string& input = "") {
  return RunShellCommand("'" NVKQ_AGENT_DIR "/nvkqdx-password' " + arguments, input);
}

TEST(PasswordTool, SetAndClearAsAnAdministratorTypesThem) {
  ScratchDirectory dir;
  const std::string in = " --dir '" + dir.path() + "'";

  const CommandOutput differ = PasswordTool("set" + in, "abcdefgh\nabcdefgi\n");
  EXPECT_EQ(differ.status, 1);
  EXPECT_EQ(differ.errors, "nvkqdx-password: the two entries differ\n");
  EXPECT_FALSE(mgmtlib::IsPasswordSet(dir.path()));

  // The same password typed in another case the second time.
  const CommandOutput set = PasswordTool("set" + in, "abcdefgh\nABCDEFGH\n");
  EXPECT_EQ(set.status, 0) << set.errors;
  EXPECT_NE(set.output.find("setup password set. A running agent notices it only at its next "
                            "start: restart it"),
            std::string::npos)
      << set.output;
  EXPECT_TRUE(mgmtlib::VerifyPassword(dir.path(), "AbCdEfGh"));
  EXPECT_EQ(PasswordTool("status" + in).output, "set\n");

  const CommandOutput cleared = PasswordTool("clear" + in);
  EXPECT_EQ(cleared.status, 0) << cleared.errors;
  EXPECT_NE(cleared.output.find("setup password cleared. A running agent notices it only at its "
                                "next start"),
            std::string::npos)
      << cleared.output;
  EXPECT_EQ(PasswordTool("status" + in).output, "not set\n");
}

TEST(PasswordTool, ADirectoryThatIsNotThereIsAnError) {
  ScratchDirectory dir;
  testing_support::WriteFile(dir.file("file"), "");
  for (const std::string& missing : {dir.file("absent"), dir.file("file")}) {
    SCOPED_TRACE(missing);
    for (const char* command : {"status", "set", "clear"}) {
      SCOPED_TRACE(command);
      const CommandOutput result = PasswordTool(std::string(command) + " --dir '" + missing + "'");
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.output, "");
      EXPECT_EQ(result.errors.rfind("nvkqdx-password: " + missing + ": ", 0), 0u) << result.errors;
    }
  }
}

}  // namespace
