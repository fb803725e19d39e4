// The diagnostics program: "-s -f<record>" inspects the machine, "-s -r<request>" runs tests.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "diagprogram/exchange.h"
#include "diagprogram/messages.h"
#include "diagprogram/run.h"
#include "nvkqdx_version.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "state/exchange_names.h"

namespace {

// How long after its start the program waits for the agent's start mark before it ends.
constexpr std::chrono::seconds kStartMarkWait{3};

// Lock-free, so the signal handler may set it.
std::atomic<bool> terminateRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnTerminate(int) {
  terminateRequested.store(true);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  // Restarted calls keep file writes whole; every wait of the run polls the flag anyway.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The directory the program was started from: the agent names it by its full path in the
// agent directory. That path is kept unresolved, because an installed agent directory holds a
// link to the program, and the exchange files belong beside the link. Without a directory in
// the name, the directory of the executable itself.
std::string OwnDirectory(const char* startedAs) {
  if (startedAs != nullptr && std::strchr(startedAs, '/') != nullptr) {
    return DirectoryOf(platform::AbsolutePath(startedAs));
  }
  return DirectoryOf(platform::OwnExecutablePath());
}

struct CommandLine {
  std::string recordPath;   // -f: inspect
  std::string requestPath;  // -r: test run
  std::string language;     // -l
};

// "-s" (unattended) is the only mode there is; unknown arguments are ignored.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) continue;
    const char option = argument[1];
    const std::string value = argument.substr(2);
    if ((option == 'f' || option == 'F') && !value.empty()) line.recordPath = value;
    if ((option == 'r' || option == 'R') && !value.empty()) line.requestPath = value;
    if (option == 'l' || option == 'L') line.language = value;
  }
  return line;
}

constexpr const char* kUsage =
    "usage: NVKDIAG.EXE -s -f<record> [-l<language>]   inspect the machine: the device catalog\n"
    "                                                  and the configuration record <record>\n"
    "       NVKDIAG.EXE -s -r<request> [-l<language>]  run the tests listed in <request>\n"
    "       NVKDIAG.EXE --help | --version\n"
    "The agent starts this program in its agent directory, which holds ZUDURIZ.INI, and reads\n"
    "the files it writes there (NV_REM.INI, NV_RSTAT.INI, NV_RERR.INI). Run by hand there, it\n"
    "ends no sooner than 3 seconds after its start, waiting for the agent's start mark.\n";

// "--help" and "--version" are answered at once: they are no switches of the program's own.
bool AnswerInformationRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return true;
    }
    if (argument == "--version") {
      std::printf("NVKDIAG.EXE %s\n", nvkqdx::kVersionDescription);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInformationRequest(argc, argv)) return 0;
  InstallSignalHandlers();
  // The record and the results hold serial numbers and addresses: what the program writes is
  // its owner's alone, whatever umask it was started with.
  platform::MakeNewFilesPrivate();
  const CommandLine line = ParseCommandLine(argc, argv);

  diag::program::RunOptions options;
  options.paths.directory = OwnDirectory(argc > 0 ? argv[0] : nullptr);
  // Outside an agent directory (the installed program's own, read-only at run time) nobody reads
  // the files a run writes, and nobody writes the start mark it would wait for.
  if (!platform::FileExists(options.paths.handshake())) {
    std::fprintf(stderr,
                 "NVKDIAG.EXE: %s is no agent directory (it has no ZUDURIZ.INI); nothing done.\n"
                 "%s",
                 options.paths.directory.c_str(), kUsage);
    return 2;
  }
  // The window is shown on the directory the program was started from: an agent that narrows its
  // search to its own directory finds it there even where the program is a link into it.
  platform::SetWindowDesktop(options.paths.directory);
  options.language = diag::program::LanguageFromCode(line.language);
  options.workingDirectory = DirectoryOf(platform::AbsolutePath(".") + "/x");
  options.terminate = &terminateRequested;

  const auto started = std::chrono::steady_clock::now();
  const diag::program::StartMark startMark = diag::program::ReadStartMark(options.paths);

  int result = 2;
  {
    // The agent sees the program running through this window; it must be gone before
    // "QDXStart" says the program has ended, or the agent takes it for a foreign run.
    const std::unique_ptr<platform::TopLevelWindow> window =
        platform::TopLevelWindow::create(state::kDiagnosticsWindowClass);
    if (!line.recordPath.empty()) {
      const std::string record = line.recordPath.front() == '/'
                                     ? line.recordPath
                                     : options.workingDirectory + line.recordPath;
      result = diag::program::RunInspect(options, record);
    } else if (!line.requestPath.empty()) {
      result = diag::program::RunTests(options, line.requestPath);
    }
  }
  // The agent marks the run started ("QDXStart" = "1") only after the process has started; a
  // run shorter than that bookkeeping would have its "0" overwritten and the agent would wait
  // for ever. So a short run waits, bounded, until the mark is there (at once when the agent
  // is quick; up to the bound when the program was started by hand).
  while (!diag::program::StartMarkWritten(options.paths, startMark) &&
         std::chrono::steady_clock::now() - started < kStartMarkWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)diag::program::MarkProgramEnded(options.paths);  // nothing is left to report it to
  return result;
}
