// The tag table handed to the server with every page, and the handlers of the common pieces.
#pragma once

#include <cstdint>

#include "platform/http_server.h"

namespace pages {

// 22 entries and the terminating null entry.
extern const platform::TagTableEntry tagHandlerTable[23];

int WATitleHandler(std::uintptr_t context, platform::TagEmitFn emit);
int WAVersionHandler(std::uintptr_t context, platform::TagEmitFn emit);
// Also blank while a password prompt is needed. The catalog's version, date and time are each
// appended only when present.
int VersionHandler(std::uintptr_t context, platform::TagEmitFn emit);
int CopyrightHandler(std::uintptr_t context, platform::TagEmitFn emit);
int HeaderHandler(std::uintptr_t context, platform::TagEmitFn emit);
// Polls the diagnostics state. It emits a five-second refresh while the poll returns true, so
// handlers that run later in the same page see the polled state.
int RefreshHandler(std::uintptr_t context, platform::TagEmitFn emit);
// Clears runFinished when it emits the jump to the overall results, so the jump happens once per
// finished run.
int JumpToHandler(std::uintptr_t context, platform::TagEmitFn emit);
int BeginTestingHandler(std::uintptr_t context, platform::TagEmitFn emit);
int CancelTestingHandler(std::uintptr_t context, platform::TagEmitFn emit);
// Emits an empty text, or a blank while blankTags is set.
int CheckAllTestsHandler(std::uintptr_t context, platform::TagEmitFn emit);
int UnCheckAllTestsHandler(std::uintptr_t context, platform::TagEmitFn emit);
int DeviceTableHandler(std::uintptr_t context, platform::TagEmitFn emit);
// The three results handlers emit a blank while blankTags is set or a password prompt is needed.
int OverallTestResultsHandler(std::uintptr_t context, platform::TagEmitFn emit);
int IndividualTestResultsHandler(std::uintptr_t context, platform::TagEmitFn emit);
int FailureAnalysisHandler(std::uintptr_t context, platform::TagEmitFn emit);
int PasswordFormHandler(std::uintptr_t context, platform::TagEmitFn emit);
int PasswordCancelHandler(std::uintptr_t context, platform::TagEmitFn emit);
int PasswordSubmitHandler(std::uintptr_t context, platform::TagEmitFn emit);
int PasswordExistsHandler(std::uintptr_t context, platform::TagEmitFn emit);

}  // namespace pages
