// The built diagnostics program, run as the agent runs it: a copy in a scratch directory, started
// there with an empty environment, driven and read through the exchange files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "diag/catalog.h"
#include "platform/instance.h"
#include "platform/profile.h"
#include "tests/support/test_support.h"

namespace {

using platform::ReadProfileString;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A copy of the program in its own directory, since it works in the directory it lies in.
class ProgramCopy {
 public:
  // Copies the built program into the scratch directory and seeds the handshake file with
  // QDXStart=1 and a 16 MB memory limit, so every test begins as if the agent had just marked a
  // run. Each profile write is expected to return 1.
  ProgramCopy() {
    std::filesystem::copy_file(NVKQ_AGENT_DIR "/NVKDIAG.EXE", dir.file("NVKDIAG.EXE"));
    // The agent marks a run as started; the program must take the mark back when it ends.
    EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "1", handshake()), 1);
    // This machine is shared: the memory test takes a few megabytes, not all that is free.
    EXPECT_EQ(platform::WriteProfileString("Settings", "MemoryTestLimitMB", "16", handshake()), 1);
  }
  // pid_ is above zero only while a started child has not yet been reaped by waitForExit. A test
  // that fails early therefore still kills and reaps its child, and leaves no stray program or
  // zombie behind.
  ~ProgramCopy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The program path is built before fork, so the child only reads strings that were already in
  // place. ASSERT_GE returns from this void method when fork fails. The child never returns into
  // the test: it either becomes the program or exits.
  void start(const std::vector<std::string>& arguments) {
    const std::string program = dir.file("NVKDIAG.EXE");
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The program works in the directory it lies in, so the child moves there first. Exit status
      // 126 marks a failed chdir, and 127 below marks a failed execve, so a test asserting exit 0
      // still fails visibly.
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      // Output goes to /dev/null so the program's own printing does not mix with the test output.
      // Only the result files are checked.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // argv[0] is the copy's full path, followed by the caller's arguments. execve wants char*,
      // hence the const_cast; the strings outlive the call because they belong to program and
      // arguments.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      // An empty environment, as the agent starts the program.
      char* envp[] = {nullptr};
      ::execve(program.c_str(), argv.data(), envp);
      ::_exit(127);
    }
  }

  // The exit status, or none when the program is still running after `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    // Polling with WNOHANG instead of blocking lets a hung program show up as nullopt rather than
    // hang the test. For example, a 30 s limit with 10 ms sleeps gives about 3000 checks.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // waitpid returns 0 while the child runs and returns its pid once it has ended. pid_ is then
      // cleared so the destructor does not signal a reaped pid.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported shell-style as 128 plus the signal number, e.g. 143 for
        // SIGTERM (15), so it can never equal a clean 0 exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // The status is checked before the deadline, so a zero limit still gives exactly one check.
      // AShortRunOutlastsTheAgentsLateStartMark uses that to ask whether the program is still
      // running.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the status file shows the test phase with `section` being tested.
  bool waitUntilTesting(const std::string& section) {
    // Up to 1000 checks 10 ms apart, about ten seconds. Loading must be at 100 percent and the
    // named section must have CurrentlyTesting=1.
    for (int i = 0; i < 1000; ++i) {
      if (status("Overall", "LoadPercentComplete") == "100" &&
          status(section, "CurrentlyTesting") == "1") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string file(const std::string& name) const { return dir.file(name); }
  // The handshake file carries the QDXStart mark and the Settings keys the program reads.
  std::string handshake() const { return dir.file("ZUDURIZ.INI"); }
  // Each call reads the status file afresh, so polling loops see the program's latest writes. The
  // tests compare with an empty string to mean that a key is absent.
  std::string status(const std::string& section, const std::string& key) const {
    return ReadProfileString(section, key, dir.file("NV_RSTAT.INI"));
  }
  // Reads from the error file the same way that status reads the status file.
  std::string error(const std::string& section, const std::string& key) const {
    return ReadProfileString(section, key, dir.file("NV_RERR.INI"));
  }
  std::string qdxStart() const { return ReadProfileString("Settings", "QDXStart", handshake()); }
  // Writes a request in the layout the program reads: CRLF lines, tests numbered from 1, then
  // NumberOfTests, TestType=1 and TestDurationMs. For example, {"A", "B"} with 600 gives 1=A, 2=B,
  // NumberOfTests=2, TestDurationMs=600. An empty list leaves only NumberOfTests=0 and the two
  // settings.
  void writeRequest(const std::string& name, const std::vector<std::string>& tests,
                    int durationMs) {
    std::string text = "[Remote Tests]\r\n";
    for (std::size_t i = 0; i < tests.size(); ++i) {
      text += std::to_string(i + 1) + "=" + tests[i] + "\r\n";
    }
    text += "NumberOfTests=" + std::to_string(tests.size()) + "\r\nTestType=1\r\n";
    text += "TestDurationMs=" + std::to_string(durationMs) + "\r\n";
    WriteFile(dir.file(name), text);
  }
  pid_t pid() const { return pid_; }

  // Public, because RunAndStop passes the directory's path to the window lookup.
  ScratchDirectory dir;

 private:
  pid_t pid_ = -1;
};

// The upper bound on any complete run, so a hang fails the test instead of blocking it.
constexpr std::chrono::seconds kRunLimit{30};

// Inspection mode (-s with -f naming the record file) must end with status 0, clear the mark,
// report loading at 100 percent and write the catalog NV_REM.INI.
TEST(Program, InspectWritesCatalogAndAStableRecord) {
  ProgramCopy program;
  program.start({"-s", "-f" + program.file("Now.Log"), "-lEN"});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_EQ(program.status("Overall", "LoadPercentComplete"), "100");
  const std::string catalog = program.file("NV_REM.INI");
  EXPECT_FALSE(ReadProfileString("Diagnostics", "QDXFrontEndVersion", catalog).empty());
  EXPECT_FALSE(ReadProfileString("Diagnostics", "QDXFrontEndDate", catalog).empty());
  EXPECT_FALSE(ReadProfileString("Diagnostics", "QDXFrontEndTime", catalog).empty());
  EXPECT_EQ(ReadProfileString("Processors", "1Keyword", catalog), "Arithmetic Test");
  EXPECT_EQ(ReadProfileString("Memory", "Title", catalog), "System Memory");
  // The agent's own reader finds every offered device with its tests.
  diag::TestCatalog devices(catalog);
  // The agent's own catalog reader must find at least the processor and memory devices, in that
  // order.
  ASSERT_GE(devices.deviceCount(), 2);
  EXPECT_EQ(devices.devices()[0].sectionName, "Processors");
  EXPECT_EQ(devices.devices()[1].title, "System Memory");
  // Every device must offer at least one test, and no title may contain a double or single quote.
  for (const diag::CatalogDevice& device : devices.devices()) {
    EXPECT_FALSE(device.tests.empty()) << device.sectionName;
    EXPECT_EQ(device.title.find_first_of("\"'"), std::string::npos);
  }
  const std::string first = testing_support::ReadFile(program.file("Now.Log"));
  // In the record, each section heading is followed by a rule of 46 underscores.
  EXPECT_NE(first.find("Processors\n" + std::string(46, '_') + "\n"), std::string::npos);

  // A second inspection of the unchanged machine gives the same record.
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "1", program.handshake()), 1);
  // The second run omits -lEN and must still produce a byte-identical record, so the record may
  // hold nothing that changes from one run to the next.
  program.start({"-s", "-f" + program.file("Now.Log")});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(testing_support::ReadFile(program.file("Now.Log")), first);
  EXPECT_EQ(program.qdxStart(), "0");
}

// A record already named NOW.LOG must be replaced under that name. On a case-sensitive file system
// the test also checks that no separate Now.Log appears.
TEST(Program, InspectReplacesTheRecordWhateverTheCaseOfItsName) {
  ProgramCopy program;
  WriteFile(program.file("NOW.LOG"), "old record\n");
  program.start({"-s", "-f" + program.file("Now.Log")});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_NE(testing_support::ReadFile(program.file("NOW.LOG")).find(std::string(46, '_')),
            std::string::npos);
  EXPECT_FALSE(testing_support::Exists(program.file("Now.Log")));
}

// With 600 ms per test, the second test lasts long enough to be observed. The loop polls up to
// 3000 times, 5 ms apart.
TEST(Program, ProgressClimbsWhileTheTestsRun) {
  ProgramCopy program;
  program.writeRequest("NV_RTEST.INI", {"Processors, Checksum Test", "Memory, Pattern Test"}, 600);
  program.start({"-s", "-rnv_rtest.ini"});
  // During the second test the status says one of two is done, and the percentage is past half.
  bool halfway = false;
  for (int i = 0; i < 3000 && !halfway; ++i) {
    const int percent = std::atoi(program.status("Overall", "PercentComplete").c_str());
    // All conditions must hold in a single poll: one test completed, progress in [50, 100), the
    // second test running and the first marked complete. With two tests, finishing one already
    // yields at least 50.
    halfway = program.status("Overall", "CompletedTests") == "1" && percent >= 50 &&
              percent < 100 && program.status("Memory:Pattern Test", "CurrentlyTesting") == "1" &&
              program.status("Processors:Checksum Test", "TestComplete") == "1";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(halfway);
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.status("Overall", "PercentComplete"), "100");
}

// The request is written as NV_RTEST.INI but named in lower case, and the run must succeed even
// with the unrecognized -zunknown argument present.
TEST(Program, TestRunReportsEachTestAndTheOverallResult) {
  ProgramCopy program;
  // The request is found whatever the case of its name.
  program.writeRequest("NV_RTEST.INI", {"Processors, Checksum Test", "Memory, Pattern Test"}, 100);
  program.start({"-s", "-rnv_rtest.ini", "-lEN", "-zunknown"});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_EQ(program.status("Overall", "LoadPercentComplete"), "100");
  EXPECT_EQ(program.status("Overall", "PercentComplete"), "100");
  EXPECT_EQ(program.status("Overall", "NumberOfTests"), "2");
  EXPECT_EQ(program.status("Overall", "CompletedTests"), "2");
  EXPECT_EQ(program.status("Overall", "Status"), "All tests passed");
  for (const char* section : {"Processors:Checksum Test", "Memory:Pattern Test"}) {
    EXPECT_EQ(program.status(section, "TestComplete"), "1") << section;
    // After a test ends, its CurrentlyTesting key is expected to be absent (it reads back empty),
    // not set to 0.
    EXPECT_EQ(program.status(section, "CurrentlyTesting"), "") << section;
    // rfind(x, 0) == 0 is a starts-with check; detail may follow "Passed".
    EXPECT_EQ(program.status(section, "Status").rfind("Passed", 0), 0u) << section;
  }
  EXPECT_EQ(program.error("Error List", "NumberOfErrors"), "0");
}

TEST(Program, FailingTestIsReportedInTheRequestedLanguage) {
  ProgramCopy program;
  // The request names a drive the program cannot reach. The expected failure is error 3001,
  // reported here in German because of -lGR.
  program.writeRequest("NV_RTEST.INI", {"Drive_sdzz, Read Test"}, 100);
  program.start({"-s", "-rNV_RTEST.INI", "-lGR"});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_EQ(program.status("Overall", "Status"), "Mindestens ein Test fehlgeschlagen");
  EXPECT_EQ(program.status("Drive_sdzz:Read Test", "Status"),
            "Fehlgeschlagen (3001 - Kein Zugriff auf das Laufwerk)");
  EXPECT_EQ(program.error("Error List", "NumberOfErrors"), "1");
  // Error entries are keyed by their number as a prefix, starting at 1.
  EXPECT_EQ(program.error("Error List", "1Device"), "Drive_sdzz");
  EXPECT_EQ(program.error("Error List", "1Keyword"), "Read Test");
  EXPECT_EQ(program.error("Error List", "1ErrorNumber"), "3001");
  EXPECT_EQ(program.error("Error List", "1Description").rfind("Kein Zugriff auf das Laufwerk", 0),
            0u);
  EXPECT_FALSE(program.error("Error List", "1Recommended Action").empty());
}

// Each language runs in a fresh copy, and the expected texts are compared as UTF-8 bytes.
// Descriptions and actions are checked only as prefixes, and the per-test status must be the
// localized word followed by " (3001 - description)".
TEST(Program, FailuresInTheAgentsLanguagesAsUtf8) {
  const struct {
    const char* code;
    const char* overall;
    const char* status;
    const char* description;
    const char* action;
  } cases[] = {
      {"-lFR", "Un ou plusieurs tests ont échoué", "Échec", "Impossible d’accéder au disque",
       "Lancez les diagnostics avec les droits d’administrateur"},
      {"-lJP", "1 つ以上のテストが不合格です", "不合格", "ドライブにアクセスできません",
       "管理者権限で診断を実行し"},
      {"-lBR", "Um ou mais testes falharam", "Falhou", "Não é possível acessar a unidade",
       "Execute o diagnóstico"},
  };
  // An ASSERT inside this loop ends the whole test at the first language that fails, and << c.code
  // names that language.
  for (const auto& c : cases) {
    ProgramCopy program;
    program.writeRequest("NV_RTEST.INI", {"Drive_sdzz, Read Test"}, 100);
    program.start({"-s", "-rnv_rtest.ini", c.code});
    ASSERT_EQ(program.waitForExit(kRunLimit), 0) << c.code;
    EXPECT_EQ(program.status("Overall", "Status"), c.overall);
    EXPECT_EQ(program.status("Drive_sdzz:Read Test", "Status"),
              std::string(c.status) + " (3001 - " + c.description + ")");
    EXPECT_EQ(program.error("Error List", "1ErrorNumber"), "3001");
    EXPECT_EQ(program.error("Error List", "1Description").rfind(c.description, 0), 0u)
        << program.error("Error List", "1Description");
    EXPECT_EQ(program.error("Error List", "1Recommended Action").rfind(c.action, 0), 0u)
        << program.error("Error List", "1Recommended Action");
  }
}

// In Japanese, titles and descriptions are translated while 3Keyword stays in English, the form in
// which requests name their tests. The memory title keeps "(Memory)" after the translation.
TEST(Program, InspectInJapaneseTitlesTheCatalogAndTheRecord) {
  ProgramCopy program;
  program.start({"-s", "-f" + program.file("Now.Log"), "-lJP"});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  const std::string catalog = program.file("NV_REM.INI");
  EXPECT_EQ(ReadProfileString("Processors", "Title", catalog), "プロセッサ");
  EXPECT_EQ(ReadProfileString("Memory", "Title", catalog), "システム メモリ (Memory)");
  EXPECT_EQ(ReadProfileString("Processors", "3Keyword", catalog), "Hardware Error Log Check");
  EXPECT_EQ(ReadProfileString("Processors", "3Description", catalog),
            "ハードウェア エラー ログの確認");
  const std::string record = testing_support::ReadFile(program.file("Now.Log"));
  // The record's section headings are translated too, under the same 46-underscore rule.
  EXPECT_NE(record.find("ハードウェア エラー\n" + std::string(46, '_') + "\n"), std::string::npos);
  EXPECT_NE(record.find("プロセッサ\n" + std::string(46, '_') + "\n"), std::string::npos);
}

// A request that lists no tests still ends with status 0, a cleared mark, 100 percent and a
// localized "no tests requested" status.
TEST(Program, EmptyRequestEndsAtOnceWithNoTests) {
  ProgramCopy program;
  program.writeRequest("NV_RTEST.INI", {}, 100);
  program.start({"-s", "-rnv_rtest.ini", "-lFR"});
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_EQ(program.status("Overall", "NumberOfTests"), "0");
  EXPECT_EQ(program.status("Overall", "PercentComplete"), "100");
  EXPECT_EQ(program.status("Overall", "Status"), "Aucun test n’a été demandé");
  EXPECT_EQ(program.error("Error List", "NumberOfErrors"), "0");
}

// Naming a request file that does not exist is a run-level error: exit status 1 and an
// Overall/Error entry in the error file. The mark is still cleared and loading is still reported
// at 100 percent.
TEST(Program, MissingRequestIsARunLevelError) {
  ProgramCopy program;
  program.start({"-s", "-rnv_rtest.ini"});
  ASSERT_EQ(program.waitForExit(kRunLimit), 1);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_FALSE(program.error("Overall", "Error").empty());
  EXPECT_EQ(program.status("Overall", "LoadPercentComplete"), "100");
}

// The loop waits, up to 1000 times 2 ms, until the status file shows load progress, so the SIGTERM
// lands after the program has begun. It must then still exit 0 with the catalog and the record
// written.
TEST(Program, SigtermDuringInspectStillLeavesCompleteFiles) {
  ProgramCopy program;
  program.start({"-s", "-f" + program.file("Now.Log")});
  for (int i = 0; i < 1000 && program.status("Overall", "LoadPercentComplete").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(program.pid(), SIGTERM);
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_FALSE(
      ReadProfileString("Diagnostics", "QDXFrontEndVersion", program.file("NV_REM.INI")).empty());
  EXPECT_TRUE(testing_support::Exists(program.file("Now.Log")));
}

TEST(Program, AShortRunOutlastsTheAgentsLateStartMark) {
  // The agent writes its start mark after the process has started; an inspection can be done
  // sooner. The program must not end before the mark, or the mark would outlive it.
  ProgramCopy program;
  // Before the start, the mark is 0 and Counter is 5, the state in which the agent has not yet
  // written its mark.
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "0", program.handshake()), 1);
  EXPECT_EQ(platform::WriteProfileString("Settings", "Counter", "5", program.handshake()), 1);
  program.start({"-s", "-f" + program.file("Now.Log")});
  // The loop waits until the catalog exists, i.e. the inspection itself has produced its output.
  for (int i = 0; i < 1000 && !testing_support::Exists(program.file("NV_REM.INI")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A further 100 ms later the program must still be running, because it is waiting for the
  // agent's mark.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(program.waitForExit(std::chrono::milliseconds(0)).has_value());
  // The mark arrives late, together with Counter raised from 5 to 6. Only then may the program
  // end, and it must set QDXStart back to 0.
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "1", program.handshake()), 1);
  EXPECT_EQ(platform::WriteProfileString("Settings", "Counter", "6", program.handshake()), 1);
  ASSERT_EQ(program.waitForExit(kRunLimit), 0);
  EXPECT_EQ(program.qdxStart(), "0");
}

// With only -x nothing is requested. The exit status is not checked, but the program must end
// within the limit and still clear the mark.
TEST(Program, NothingToDoStillEndsTheHandshake) {
  ProgramCopy program;
  program.start({"-s", "-x"});
  ASSERT_TRUE(program.waitForExit(kRunLimit).has_value());
  EXPECT_EQ(program.qdxStart(), "0");
}

TEST(Program, StartedThroughALinkItWorksInTheLinksDirectory) {
  // The installed layout: the agent directory holds a link to the program installed elsewhere.
  ProgramCopy installed;
  ScratchDirectory agent;
  // The agent directory holds only a symbolic link to the installed copy, and the handshake and
  // request files sit beside the link.
  std::filesystem::create_symlink(installed.file("NVKDIAG.EXE"), agent.file("NVKDIAG.EXE"));
  EXPECT_EQ(platform::WriteProfileString("Settings", "QDXStart", "1", agent.file("ZUDURIZ.INI")),
            1);
  // TestDurationMs of 600000 keeps the test running until the SIGTERM.
  WriteFile(agent.file("NV_RTEST.INI"),
            "[Remote Tests]\r\n1=Processors, Checksum Test\r\nNumberOfTests=1\r\n"
            "TestDurationMs=600000\r\n");
  // Forked directly, because ProgramCopy starts only its own copy, and this run must start through
  // the link inside the agent directory.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(agent.path().c_str()) != 0) ::_exit(126);
    const std::string program = agent.file("NVKDIAG.EXE");
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-s"),
                    const_cast<char*>("-rnv_rtest.ini"), nullptr};
    char* envp[] = {nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  bool testing = false;
  // Up to 2000 checks 5 ms apart for the test to show as running in the agent directory's status
  // file.
  for (int i = 0; i < 2000 && !testing; ++i) {
    testing = ReadProfileString("Processors:Checksum Test", "CurrentlyTesting",
                                agent.file("NV_RSTAT.INI")) == "1";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(testing);
  // The window lookup is pointed at the agent directory before the program's window class is
  // searched for.
  platform::SetWindowDesktop(agent.path());
  EXPECT_TRUE(platform::FindWindowWithClassContaining("NVK.Tessara"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // After SIGTERM, the handshake and status in the link's directory must show the run ended and
  // aborted. The installed directory must get no status file, so results follow the link's
  // directory, not the link's target.
  EXPECT_EQ(ReadProfileString("Settings", "QDXStart", agent.file("ZUDURIZ.INI")), "0");
  EXPECT_EQ(ReadProfileString("Overall", "Status", agent.file("NV_RSTAT.INI")), "Testing aborted");
  EXPECT_FALSE(testing_support::Exists(installed.file("NV_RSTAT.INI")));
}

// A long test stopped either by the agent's cancel or by SIGTERM: the program ends at once with
// complete results marked aborted, its window gone, and the handshake ended.
enum class StopBy { abortTesting, sigterm };

// Both tests last ten minutes. The helper waits until the first is running and checks that the
// window exists, then stops the run in one of two ways. The run must end within 5 s, leave no
// window, mark the run and the running test aborted, report no completed tests and leave the
// second test untouched.
void RunAndStop(StopBy how) {
  ProgramCopy program;
  program.writeRequest("NV_RTEST.INI", {"Processors, Arithmetic Test", "Memory, Pattern Test"},
                       600000);
  program.start({"-s", "-rnv_rtest.ini"});
  ASSERT_TRUE(program.waitUntilTesting("Processors:Arithmetic Test"));
  platform::SetWindowDesktop(program.dir.path());
  EXPECT_TRUE(platform::FindWindowWithClassContaining("NVK.Tessara"));
  if (how == StopBy::abortTesting) {
    // The agent cancels by writing AbortTesting=1 into the same status file the program writes.
    EXPECT_EQ(
        platform::WriteProfileString("Overall", "AbortTesting", "1", program.file("NV_RSTAT.INI")),
        1);
  } else {
    ::kill(program.pid(), SIGTERM);
  }
  // Far inside the ten minutes the test would otherwise take.
  ASSERT_EQ(program.waitForExit(std::chrono::seconds(5)), 0);
  EXPECT_EQ(program.qdxStart(), "0");
  EXPECT_FALSE(platform::FindWindowWithClassContaining("NVK.Tessara"));
  EXPECT_EQ(program.status("Overall", "Status"), "Testing aborted");
  EXPECT_EQ(program.status("Overall", "CompletedTests"), "0");
  EXPECT_EQ(program.status("Processors:Arithmetic Test", "Status"), "Testing aborted");
  // The second test never started, so it has no TestComplete key at all.
  EXPECT_EQ(program.status("Memory:Pattern Test", "TestComplete"), "");
}

TEST(Program, AbortTestingStopsTheRun) {
  RunAndStop(StopBy::abortTesting);
}
TEST(Program, SigtermStopsTheRunCleanly) {
  RunAndStop(StopBy::sigterm);
}

}  // namespace
