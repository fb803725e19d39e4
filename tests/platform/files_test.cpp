// Files and names: case-insensitive resolution, atomic copies, moves, times, sizes and the
// system directories.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

using testing_support::AgentSandbox;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A tree with mixed-case names: Agent/HTML/CRMain.htm and Agent/NOW.LOG.
class MixedCaseTree : public testing::Test {
 protected:
  // Builds the tree with mixed case on disk so that each test can ask for the same names in other
  // letter cases. The ASSERTs stop the test early if the scratch directory cannot hold the tree.
  void SetUp() override {
    ASSERT_EQ(::mkdir(scratch.file("Agent").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.file("Agent/HTML").c_str(), 0755), 0);
    WriteFile(scratch.file("Agent/HTML/CRMain.htm"), "page");
    WriteFile(scratch.file("Agent/NOW.LOG"), "0123456789");
  }
  // A fixture member, so gtest builds a fresh scratch directory and tree for each test; file()
  // joins a relative name under it.
  ScratchDirectory scratch;
};

TEST_F(MixedCaseTree, ResolvesEachComponentWithoutCase) {
  struct Case {
    const char* asked;
    const char* found;
  };
  // Each component is matched on its own. A trailing slash is kept. From the first component that
  // matches nothing ("Missing", or the new "New.File"), the rest keeps the spelling asked. "." and
  // ".." are kept rather than collapsed, while the names around them still get their on-disk case:
  // "agent/./html/../now.log" becomes "Agent/./HTML/../NOW.LOG".
  const Case cases[] = {
      {"Agent/NOW.LOG", "Agent/NOW.LOG"},
      {"agent/Now.Log", "Agent/NOW.LOG"},
      {"AGENT/html/CRMAIN.HTM", "Agent/HTML/CRMain.htm"},
      {"agent/html/", "Agent/HTML/"},
      {"agent/Missing/NOW.LOG", "Agent/Missing/NOW.LOG"},
      {"agent/New.File", "Agent/New.File"},
      {"agent/./html/../now.log", "Agent/./HTML/../NOW.LOG"},
  };
  for (const Case& c : cases) {
    // Streaming the asked path names the failing row, since one EXPECT serves the whole table.
    EXPECT_EQ(platform::ResolvePath(scratch.file(c.asked)), scratch.file(c.found)) << c.asked;
  }
}

TEST_F(MixedCaseTree, RelativePathsStayRelative) {
  // The working directory is saved in absolute form so it can be restored. The checks in between
  // are EXPECTs, so the restoring chdir still runs if one of them fails.
  const std::string saved = platform::AbsolutePath(".");
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  // A relative argument gets no directory prefix: only its components are corrected to their
  // on-disk case.
  EXPECT_EQ(platform::ResolvePath("agent/now.log"), "Agent/NOW.LOG");
  EXPECT_TRUE(platform::FileExists("AGENT/NOW.LOG"));
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST_F(MixedCaseTree, PrefersTheExactNameWhenSeveralMatch) {
  // A second file now differs from NOW.LOG only in case. An exact match wins. "Now.log" matches
  // both names without case and neither exactly, and the test expects NOW.LOG.
  WriteFile(scratch.file("Agent/now.log"), "lower");
  EXPECT_EQ(platform::ResolvePath(scratch.file("Agent/now.log")), scratch.file("Agent/now.log"));
  EXPECT_EQ(platform::ResolvePath(scratch.file("agent/Now.log")), scratch.file("Agent/NOW.LOG"));
}

TEST_F(MixedCaseTree, TellsFilesFromDirectories) {
  // FileExists holds only for regular files and DirectoryExists only for directories, while
  // PathExists takes either; all three resolve case first.
  EXPECT_TRUE(platform::FileExists(scratch.file("agent/now.log")));
  EXPECT_FALSE(platform::FileExists(scratch.file("agent/html")));
  EXPECT_TRUE(platform::DirectoryExists(scratch.file("agent/html")));
  EXPECT_FALSE(platform::DirectoryExists(scratch.file("agent/now.log")));
  EXPECT_TRUE(platform::PathExists(scratch.file("AGENT")));
  EXPECT_FALSE(platform::PathExists(scratch.file("agent/none")));
}

TEST_F(MixedCaseTree, ReadsSizesTimesAndContent) {
  // "0123456789" is 10 bytes. A missing file gives an empty optional rather than 0, so callers can
  // tell an empty file from an absent one.
  EXPECT_EQ(platform::FileSize(scratch.file("agent/now.log")), 10u);
  EXPECT_FALSE(platform::FileSize(scratch.file("agent/none")).has_value());
  struct stat info;
  ASSERT_EQ(::stat(scratch.file("Agent/NOW.LOG").c_str(), &info), 0);
  // Compared with the seconds field of the modification time that stat reports for the exact
  // on-disk name.
  EXPECT_EQ(platform::LastWriteTime(scratch.file("agent/now.log")), info.st_mtim.tv_sec);
  EXPECT_FALSE(platform::LastWriteTime(scratch.file("agent/none")).has_value());
  EXPECT_EQ(platform::ReadWholeFile(scratch.file("agent/html/crmain.htm")), "page");
  EXPECT_FALSE(platform::ReadWholeFile(scratch.file("agent/none")).has_value());

  // A raw descriptor, negative on failure as the ASSERT checks; the test closes it itself.
  const int fd = platform::OpenReadOnly(scratch.file("AGENT/now.log"));
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The existing directories are resolved to "Agent/HTML", while the new file keeps the name
  // "new.txt" as asked.
  std::FILE* file = platform::OpenFile(scratch.file("agent/html/new.txt"), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(Exists(scratch.file("Agent/HTML/new.txt")));
}

TEST_F(MixedCaseTree, CopiesOverwriteAtomicallyAndMovesDeleteTheSource) {
  const std::string target = scratch.file("Agent/BASE.LOG");
  // The target starts longer than the source and with mode 0600, so the copy is checked both for
  // truncation and for keeping the target's permissions.
  WriteFile(target, "old base, longer than the new content");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Both paths are given in the wrong case. 1 means the copy was made.
  EXPECT_EQ(
      platform::CopyFileOverwrite(scratch.file("agent/now.log"), scratch.file("agent/base.log")),
      1);
  EXPECT_EQ(ReadFile(target), "0123456789");
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A missing source leaves the target as it was.
  EXPECT_EQ(platform::CopyFileOverwrite(scratch.file("agent/none"), target), 0);
  // After the failed copy, which returned 0, the ten bytes from the first copy are still there.
  EXPECT_EQ(ReadFile(target), "0123456789");

  // A move across directories: the content arrives under the new name and the source is gone
  // afterwards.
  EXPECT_EQ(platform::MoveFileByCopy(scratch.file("agent/html/crmain.htm"),
                                     scratch.file("agent/Moved.htm")),
            1);
  EXPECT_EQ(ReadFile(scratch.file("Agent/Moved.htm")), "page");
  EXPECT_FALSE(Exists(scratch.file("Agent/HTML/CRMain.htm")));
  // A missing source gives 0, as for copies.
  EXPECT_EQ(platform::MoveFileByCopy(scratch.file("agent/none"), scratch.file("agent/x")), 0);

  // No temporary is left beside the targets.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.file("Agent"))) {
    // directory_iterator lists only the direct entries of Agent, where both the copy and the move
    // targets live.
    EXPECT_EQ(entry.path().filename().string().find(".nvkq-"), std::string::npos);
  }
}

TEST_F(MixedCaseTree, DeletesFiles) {
  // 1 for a deletion through a wrong-case name. A second call finds nothing and gives 0.
  EXPECT_EQ(platform::DeleteFileAt(scratch.file("agent/NOW.log")), 1);
  EXPECT_FALSE(Exists(scratch.file("Agent/NOW.LOG")));
  EXPECT_EQ(platform::DeleteFileAt(scratch.file("agent/NOW.log")), 0);
}

TEST_F(MixedCaseTree, MakesDirectoriesAndChangesToThem) {
  // The trailing slash is accepted, and "a" and "b" are both created under the existing HTML. An
  // existing directory also counts as success, while a path through the regular file NOW.LOG gives
  // 0.
  EXPECT_EQ(platform::MakeDirectories(scratch.file("agent/html/a/b/")), 1);
  EXPECT_TRUE(platform::DirectoryExists(scratch.file("Agent/HTML/a/b")));
  EXPECT_EQ(platform::MakeDirectories(scratch.file("agent")), 1);
  EXPECT_EQ(platform::MakeDirectories(scratch.file("agent/now.log/x")), 0);

  const std::string saved = platform::AbsolutePath(".");
  // After the change of directory, AbsolutePath builds on the on-disk spelling "Agent/HTML", not
  // on the case that was asked.
  ASSERT_EQ(platform::SetCurrentDirectoryTo(scratch.file("AGENT/html")), 1);
  EXPECT_EQ(platform::AbsolutePath("x.ini"), scratch.file("Agent/HTML/x.ini"));
  EXPECT_EQ(platform::SetCurrentDirectoryTo(scratch.file("none")), 0);
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST(AbsolutePath, NormalisesLexically) {
  // Purely lexical: "." is dropped, ".." removes the component before it and stays at "/" at the
  // root, repeated slashes collapse, and a trailing slash is kept. A path of 5001 characters gives
  // an empty string.
  EXPECT_EQ(platform::AbsolutePath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(platform::AbsolutePath("/a/b/"), "/a/b/");
  EXPECT_EQ(platform::AbsolutePath("/.."), "/");
  EXPECT_EQ(platform::AbsolutePath("//a//b"), "/a/b");
  EXPECT_EQ(platform::AbsolutePath("/" + std::string(5000, 'x')), "");
}

TEST(OwnExecutablePath, NamesThisTestProgram) {
  const std::string path = platform::OwnExecutablePath();
  // Absolute, and it contains the name of the test binary.
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("platform_tests"), std::string::npos);
}

TEST(SystemRoot, FollowsTheEnvironmentOnEveryCall) {
  AgentSandbox sandbox;
  std::string root = sandbox.systemRoot();
  // Drops the final character of the sandbox's spelling, so that it compares equal to what
  // SystemRoot returns.
  root.pop_back();
  EXPECT_EQ(platform::SystemRoot(), root);
  ::setenv("NVKQDX_SYSTEM_ROOT", (root + "//").c_str(), 1);
  EXPECT_EQ(platform::SystemRoot(), root);

  // WindowsDirectory creates the "windows" directory under the root: it is absent before the call
  // and present after it.
  EXPECT_FALSE(Exists(root + "/windows"));
  EXPECT_EQ(platform::WindowsDirectory(), root + "/windows");
  EXPECT_TRUE(platform::DirectoryExists(root + "/windows"));

  ::unsetenv("NVKQDX_SYSTEM_ROOT");
  // Both an unset and an empty variable fall back to "/var/lib/nvkqdx".
  EXPECT_EQ(platform::SystemRoot(), "/var/lib/nvkqdx");
  ::setenv("NVKQDX_SYSTEM_ROOT", "", 1);
  EXPECT_EQ(platform::SystemRoot(), "/var/lib/nvkqdx");
}

}  // namespace
