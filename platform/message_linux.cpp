// Message boxes and system error texts as lines on standard error.
#include "platform/message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

void ShowMessageBox(std::string_view text, std::string_view caption) {
  std::string line;
  if (!caption.empty()) {
    line.append(caption);
    line += ": ";
  }
  line.append(text);
  line += '\n';
  // One write call, so lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string SystemErrorText(int errorCode) {
  if (errorCode == 0) return std::string();
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(errorCode, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

int LastErrorCode() {
  return errno;
}

}  // namespace platform
