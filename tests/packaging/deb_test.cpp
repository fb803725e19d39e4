// The Debian package made from this build (cpack -G DEB into a scratch directory), read with
// dpkg-deb: its name, files, unit, dependencies and maintainer scripts, which are run against a
// scratch root (DPKG_ROOT) to lay out the state directory. And the manual pages: they format
// without a warning and carry the synopsis the programs print.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nvkqdx_version.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScratchDirectory;

// Runs a shell command; its standard output and standard error, and its exit status.
int RunCommand(const std::string& command, std::string* output) {
  // Appending 2>&1 sends standard error into the same pipe, so the captured text holds both
  // streams.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // A failed popen returns -1, the same value as an abnormal exit, so callers only see that the
  // command did not succeed.
  if (pipe == nullptr) return -1;
  output->clear();
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
  const int status = ::pclose(pipe);
  // A process ended by a signal has no exit status, so it reports -1 rather than a code a test
  // could mistake for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
  // Wraps text in single quotes so the shell takes spaces and other special characters in a path
  // literally.
  return "'" + text + "'";
}

class DebianPackage : public ::testing::Test {
 protected:
  // Builds the package once for all tests of the suite, since running cpack per test would repeat
  // the whole packaging step.
  static void SetUpTestSuite() {
    directory_ = new ScratchDirectory;
    std::string log;
    // cpack runs from the build directory, and -B sends its output into the scratch directory's
    // out subdirectory rather than the build tree.
    const int status = RunCommand("cd " + Quoted(NVKQ_BINARY_DIR) + " && cpack -G DEB -B " +
                                      Quoted(directory_->path() + "out"),
                                  &log);
    std::string architecture;
    (void)RunCommand("dpkg --print-architecture", &architecture);
    while (!architecture.empty() && architecture.back() == '\n') architecture.pop_back();
    package_ = directory_->path() + "out/nvkqdx_" + nvkqdx::kVersion + "_" + architecture + ".deb";
    // The cpack log is kept only when packaging failed, so the per-test message stays empty after
    // a good build.
    if (status != 0) log_ = log;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }

  // Each test first asserts the package exists; when the build failed, every test fails with the
  // path and the cpack log rather than with an obscure dpkg-deb error.
  void SetUp() override { ASSERT_TRUE(fs::exists(package_)) << package_ << "\n" << log_; }

  static ScratchDirectory* directory_;
  static std::string package_;
  static std::string log_;
};

ScratchDirectory* DebianPackage::directory_ = nullptr;
std::string DebianPackage::package_;
std::string DebianPackage::log_;

TEST_F(DebianPackage, HoldsTheProgramsTheUnitAndTheManualPagesButNoState) {
  // dpkg-deb lists members with a leading "./", so the unit directory from the build is prefixed
  // to match.
  const std::string unitFile = "." + std::string(NVKQ_SYSTEMD_UNIT_DIR) + "/NvkQdxWebAgent.service";
  std::string contents;
  ASSERT_EQ(RunCommand("dpkg-deb -c " + Quoted(package_), &contents), 0) << contents;
  for (const char* file :
       {"./usr/lib/nvkqdx/nvkqdxag", "./usr/lib/nvkqdx/NVKDIAG.EXE", "./usr/lib/nvkqdx/NvkMC.dll",
        "./usr/lib/nvkqdx/nvkqdx-password", "./usr/lib/nvkqdx/nvkqdx-token",
        "./usr/lib/nvkqdx/html/QDX/", "./usr/lib/nvkqdx/html/.templates/QDX/MONITOR.HTM",
        unitFile.c_str(), "./usr/share/man/man8/nvkqdxag.8.gz",
        "./usr/share/man/man8/nvkqdx-password.8.gz", "./usr/share/man/man8/nvkqdx-token.8.gz"}) {
    // The trailing newline ties the match to the end of a listing line, so a longer path that
    // merely begins with this name does not count.
    EXPECT_NE(contents.find(std::string(file) + "\n"), std::string::npos) << file << contents;
  }
  // The agent's writable files are never the package's.
  EXPECT_EQ(contents.find("./var/"), std::string::npos) << contents;

  std::string unit;
  ASSERT_EQ(
      RunCommand("dpkg-deb --fsys-tarfile " + Quoted(package_) + " | tar -xO " + unitFile, &unit),
      0);
  for (const char* line :
       {"ExecStart=/usr/lib/nvkqdx/nvkqdxag\n", "Environment=NVKQDX_SYSTEM_ROOT=/var/lib/nvkqdx\n",
        "WorkingDirectory=/var/lib/nvkqdx/agent\n", "Type=notify\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
}

TEST_F(DebianPackage, NamesItsDependenciesAndMaintainerScripts) {
  std::string info;
  ASSERT_EQ(RunCommand("dpkg-deb -I " + Quoted(package_), &info), 0) << info;
  EXPECT_NE(info.find("Package: nvkqdx\n"), std::string::npos) << info;
  EXPECT_NE(info.find(std::string("Version: ") + nvkqdx::kVersion + "\n"), std::string::npos);
  const std::size_t depends = info.find("Depends: ");
  ASSERT_NE(depends, std::string::npos) << info;
  // Only the Depends line is searched, so a name that appears in Recommends or elsewhere cannot
  // satisfy a dependency check.
  const std::string line = info.substr(depends, info.find('\n', depends) - depends);
  for (const char* dependency :
       {"systemd", "libmicrohttpd12", "libsystemd0", "libsodium23", "libgnutls30", "libc6"}) {
    EXPECT_NE(line.find(dependency), std::string::npos) << dependency << ": " << line;
  }
  EXPECT_NE(info.find("Recommends: smartmontools, hwdata"), std::string::npos) << info;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    // dpkg-deb -I lists control members with this spacing and an asterisk before executable ones,
    // so each maintainer script must be present and executable.
    EXPECT_NE(info.find(std::string("   *  ") + script), std::string::npos) << script << info;
  }
}

// The postinst makes what "cmake --install" lays out; again it changes nothing; a purge
// removes it.
TEST_F(DebianPackage, MaintainerScriptsLayOutAndRemoveTheStateDirectory) {
  ScratchDirectory root;
  const std::string control = root.path() + "control";
  std::string log;
  ASSERT_EQ(RunCommand("dpkg-deb -e " + Quoted(package_) + " " + Quoted(control), &log), 0) << log;
  const std::string postinst =
      "DPKG_ROOT=" + Quoted(root.path() + "target") + " " + Quoted(control + "/postinst");
  // DPKG_ROOT points the script at the scratch target tree instead of the real root; the first
  // call is a fresh configure.
  ASSERT_EQ(RunCommand(postinst + " configure", &log), 0) << log;
  // The second call passes an old version, as an upgrade would, and must succeed on a tree already
  // laid out; the checks below then hold after both runs.
  ASSERT_EQ(RunCommand(postinst + " configure 1.0.0", &log), 0) << log;

  const std::string state = root.path() + "target/var/lib/nvkqdx/";
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* name : {"NVKDIAG.EXE", "html"}) {
    const fs::path link = state + "agent/" + name;
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    // The agent directory links to the packaged program and pages by absolute path instead of
    // holding copies of them.
    EXPECT_EQ(fs::read_symlink(link), fs::path(std::string("/usr/lib/nvkqdx/") + name));
  }
  EXPECT_EQ(ReadFile(state + "registry.ini"),
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App "
            "Paths\\NVKQDXAG.EXE]\r\nPath=/var/lib/nvkqdx/agent\r\n");

  const std::string postrm =
      "DPKG_ROOT=" + Quoted(root.path() + "target") + " " + Quoted(control + "/postrm");
  ASSERT_EQ(RunCommand(postrm + " remove", &log), 0) << log;
  EXPECT_TRUE(fs::exists(state + "registry.ini")) << "a removal keeps the results and records";
  ASSERT_EQ(RunCommand(postrm + " purge", &log), 0) << log;
  EXPECT_FALSE(fs::exists(state));
}

// The manual pages format cleanly, and each synopsis line nvkqdx-token prints is in its page.
TEST(ManualPages, FormatWithoutWarningsAndMatchTheProgramsSynopsis) {
  for (const char* page : {"nvkqdxag.8", "nvkqdx-password.8", "nvkqdx-token.8"}) {
    SCOPED_TRACE(page);
    const std::string source = std::string(NVKQ_SOURCE_DIR) + "/man/" + page;
    std::string warnings;
    // -ww turns on all warnings and -z discards the formatted output, so whatever is captured is a
    // warning.
    ASSERT_EQ(RunCommand("groff -man -Tutf8 -ww -z " + Quoted(source), &warnings), 0) << warnings;
    EXPECT_EQ(warnings, "");
    std::string text;
    // ASCII output with grotty's overstriking and underlining turned off, so headings appear as
    // plain lines that a search for "\nNAME\n" can match.
    ASSERT_EQ(RunCommand("groff -man -Tascii -P-cbou " + Quoted(source), &text), 0) << text;
    for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"}) {
      EXPECT_NE(text.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
    }
  }
  // Each program's usage lines, as --help prints them, stand in its page's synopsis.
  const struct {
    const char* program;
    std::vector<std::string> usage;
  } programs[] = {
      {"nvkqdxag", {"nvkqdxag [-d | -s | -c]", "nvkqdxag --help | --version"}},
      {"nvkqdx-password",
       {"nvkqdx-password set | clear | status [--dir DIRECTORY]",
        "nvkqdx-password --help | --version"}},
      {"nvkqdx-token",
       {"nvkqdx-token create NAME", "nvkqdx-token list", "nvkqdx-token revoke NAME",
        "nvkqdx-token --help | --version"}},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.program);
    std::string help;
    ASSERT_EQ(
        RunCommand(Quoted(std::string(NVKQ_AGENT_DIR) + "/" + program.program) + " --help", &help),
        0);
    std::string page;
    ASSERT_EQ(RunCommand("groff -man -Tascii -P-cbou " + Quoted(std::string(NVKQ_SOURCE_DIR) +
                                                                "/man/" + program.program + ".8"),
                         &page),
              0);
    // The search starts at the SYNOPSIS heading, so a usage line that appears only before it
    // cannot count.
    const std::string synopsis = page.substr(page.find("SYNOPSIS"), page.find("DESCRIPTION"));
    for (const std::string& line : program.usage) {
      // Each usage line must appear both in the program's --help output and in its page, which
      // keeps the two in step.
      EXPECT_NE(help.find(line), std::string::npos) << line << help;
      EXPECT_NE(synopsis.find(line), std::string::npos) << line << synopsis;
    }
  }
}

}  // namespace
