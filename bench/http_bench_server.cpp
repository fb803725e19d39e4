// Benchmark server: serves a directory through the HTTP server layer with a ten-tag table, so
// that http_bench.sh can load it. Usage: http_bench_server DIRECTORY (listens on NVKQDX_LISTEN).
// Under "/QDX" a name ending in ".gif" goes back unchanged, anything else is a template; the
// directory's files are served as they are. Prints the port on one line, then runs until
// SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server.h"

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) {
  stopRequested = true;
}

template <int N>
int EmitFixed(std::uintptr_t context, platform::TagEmitFn emit) {
  static const std::string text = "<td class=\"c" + std::to_string(N) +
                                  "\" width=\"10%%\">value number " + std::to_string(N) + "</td>";
  emit(context, text.c_str());
  return 1;
}

const platform::TagTableEntry kTags[] = {
    {"Tag0", &EmitFixed<0>}, {"Tag1", &EmitFixed<1>}, {"Tag2", &EmitFixed<2>},
    {"Tag3", &EmitFixed<3>}, {"Tag4", &EmitFixed<4>}, {"Tag5", &EmitFixed<5>},
    {"Tag6", &EmitFixed<6>}, {"Tag7", &EmitFixed<7>}, {"Tag8", &EmitFixed<8>},
    {"Tag9", &EmitFixed<9>}, {nullptr, nullptr},
};

int HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) {
  const std::string_view info(block->lpszPathInfo);
  const bool gif = info.size() > 4 && info.substr(info.size() - 4) == ".gif";
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(block->lpszPathTranslated));
  block->ServerSupportFunction(
      block->ConnID, gif ? platform::HSE_REQ_SEND_URL_UNCHANGED : platform::HSE_REQ_SEND_TEMPLATE,
      gif ? nullptr : const_cast<platform::TagTableEntry*>(kTags), &size,
      const_cast<char*>(block->lpszPathTranslated));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= 200) {
    std::fprintf(stderr, "usage: http_bench_server DIRECTORY\n");
    return 2;
  }
  std::signal(SIGINT, &RequestStop);
  std::signal(SIGTERM, &RequestStop);
  platform::ServerLibrary library{};
  platform::LoadServerLibrary(&library);
  platform::ServerStartupRecord startup{};
  startup.recordSize = sizeof startup;
  startup.mode = 2;
  std::strcpy(startup.documentDirectory, argv[1]);
  platform::ServerHandle handle = 0;
  if (library.VOXAStartupHTTPServer(&startup, &handle) != 0) {
    std::fprintf(stderr, "http_bench_server: the server did not start\n");
    return 1;
  }
  platform::ExtensionRecord extension{};
  extension.recordSize = 1084;
  std::strcpy(extension.urlRoot, "/QDX");
  std::snprintf(extension.pageDirectory, sizeof extension.pageDirectory, "%s/QDX", argv[1]);
  extension.requestEntry = &HandleRequest;
  library.VOXARegisterIsapiExtension(handle, &extension);
  std::printf("%d\n", platform::ServerListeningPort(handle));
  std::fflush(stdout);
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  library.VOXAShutdownHTTPServer(handle);
  return 0;
}
