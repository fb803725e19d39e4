// nvkqdx-password: sets, clears and reports the setup password kept beside NvkMC.dll.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "mgmtlib/password_store.h"

namespace {

std::string OwnDirectory() {
  char buffer[4096];
  const ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (got <= 0) return "./";
  std::string path(buffer, static_cast<std::size_t>(got));
  return path.substr(0, path.rfind('/') + 1);
}

// Reads one line; without echo when standard input is a terminal.
std::string ReadSecret(const char* prompt) {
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
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Usage() {
  std::fputs(
      "usage: nvkqdx-password set | clear | status [--dir DIRECTORY]\n"
      "  set     asks for the setup password (1 to 8 letters A-Z or digits 0-9) twice\n"
      "  clear   removes the setup password\n"
      "  status  prints whether a setup password is set\n"
      "DIRECTORY is where NvkMC.dll lies (default: this program's directory).\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string directory = OwnDirectory();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      directory = argv[++i];
    } else {
      return Usage();
    }
  }
  if (command == "status") {
    std::puts(mgmtlib::IsPasswordSet(directory) ? "set" : "not set");
    return 0;
  }
  if (command == "clear") {
    const std::string error = mgmtlib::ClearPassword(directory);
    if (!error.empty()) {
      std::fprintf(stderr, "nvkqdx-password: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "set") {
    const std::string first = ReadSecret("New setup password: ");
    const std::string second = ReadSecret("Again: ");
    if (first != second) {
      std::fputs("nvkqdx-password: the two entries differ\n", stderr);
      return 1;
    }
    const std::string error = mgmtlib::SetPassword(directory, first);
    if (!error.empty()) {
      std::fprintf(stderr, "nvkqdx-password: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}
