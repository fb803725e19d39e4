// Message boxes and system error texts: a line on standard error (the journal under systemd).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes "caption: text" (or the text alone when the caption is empty) as one line. Never blocks.
void ShowMessageBox(std::string_view text, std::string_view caption);
// The system's text for an error number; empty when it has none.
std::string SystemErrorText(int errorCode);
// The error number of the last failed system call on this thread.
int LastErrorCode();

}  // namespace platform
