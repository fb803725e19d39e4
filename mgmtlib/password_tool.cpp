// nvkqdx-password: sets, clears and reports the setup password kept beside NvkMC.dll.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "mgmtlib/password_store.h"
#include "nvkqdx_version.h"
#include "platform/ascii.h"

namespace {

// readlink does not add a NUL, so the returned length is used. The result keeps its trailing
// slash, and "./" is the fallback when the link cannot be read.
std::string OwnDirectory() {
  char buffer[4096];
  const ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (got <= 0) return "./";
  std::string path(buffer, static_cast<std::size_t>(got));
  return path.substr(0, path.rfind('/') + 1);
}

// Reads one line; without echo when standard input is a terminal.
std::string ReadSecret(const char* prompt) {
  // The prompt and the echo change apply only to a terminal, so a script can pipe the password in
  // without extra output.
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fputs(prompt, stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  // At end of input the line stays empty, and SetPassword then rejects it as invalid.
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  // Drops a carriage return left by CRLF input, which would otherwise fail the A-Z/0-9 check.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

constexpr const char* kUsage =
    "usage: nvkqdx-password set | clear | status [--dir DIRECTORY]\n"
    "       nvkqdx-password --help | --version\n"
    "  set     asks for the setup password (1 to 8 letters A-Z or digits 0-9) twice\n"
    "  clear   removes the setup password\n"
    "  status  prints whether a setup password is set\n"
    "DIRECTORY is where NvkMC.dll lies (default: this program's directory).\n"
    "Passwords compare without regard to case. A running agent asks whether one is set once per\n"
    "start: restart it after set or clear (sudo systemctl restart NvkQdxWebAgent).\n";

// Exit status 2 marks a usage error, 1 a failed operation and 0 success.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// What the agent does with a changed password file: nothing until its next start.
void SayRestartNeeded(const char* what) {
  std::printf(
      "setup password %s. A running agent notices it only at its next start: restart it "
      "(sudo systemctl restart NvkQdxWebAgent, or stop and start nvkqdxag).\n",
      what);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The command must come first; --help and --version are recognised only there.
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("nvkqdx-password %s\n", nvkqdx::kVersionDescription);
    return 0;
  }
  if (command != "set" && command != "clear" && command != "status") return Usage();
  std::string directory = OwnDirectory();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // A "--dir" without a value, or any other argument, prints the usage. When --dir is repeated,
    // the last one wins.
    if (arg == "--dir" && i + 1 < argc) {
      directory = argv[++i];
    } else {
      return Usage();
    }
  }
  // A directory that is not there holds no password, but "not set" would be a wrong answer:
  // the agent reads another directory.
  std::error_code error;
  // The error_code overload does not throw. When the path exists but is not a directory, `error`
  // stays empty, hence the fallback reason.
  if (!std::filesystem::is_directory(directory, error)) {
    const std::string reason = error ? error.message() : std::string("not a directory");
    std::fprintf(stderr, "nvkqdx-password: %s: %s\n", directory.c_str(), reason.c_str());
    return 1;
  }
  if (command == "status") {
    std::puts(mgmtlib::IsPasswordSet(directory) ? "set" : "not set");
    return 0;
  }
  if (command == "clear") {
    const std::string failure = mgmtlib::ClearPassword(directory);
    if (!failure.empty()) {
      std::fprintf(stderr, "nvkqdx-password: %s\n", failure.c_str());
      return 1;
    }
    SayRestartNeeded("cleared");
    return 0;
  }
  if (command == "set") {
    const std::string first = ReadSecret("New setup password: ");
    const std::string second = ReadSecret("Again: ");
    // The password is kept upper-cased: entries that differ in case alone are the same one.
    if (!platform::EqualsIgnoringCase(first, second)) {
      std::fputs("nvkqdx-password: the two entries differ\n", stderr);
      return 1;
    }
    // Length and character checks happen inside SetPassword, which returns the message printed
    // below.
    const std::string failure = mgmtlib::SetPassword(directory, first);
    if (!failure.empty()) {
      std::fprintf(stderr, "nvkqdx-password: %s\n", failure.c_str());
      return 1;
    }
    SayRestartNeeded("set");
    return 0;
  }
  return Usage();
}
