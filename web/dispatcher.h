// The web extension's request entry: untouched or template hand-back, the request state for the
// page handlers, the setup-password flow and the run options; and the extension's two callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace diag {
class SystemManagementLibrary;
enum class RunKind;
}  // namespace diag

namespace web {

// The request entry registered under "/QDX". Gives 1 for every request.
//
// Images (".GIF" in the translated path) and existing files or directories go back untouched
// without taking the page lock, so they never wait behind a page whose dispatch is starting a
// run. Every other request holds the page lock (PageLockScope) from its first state change until
// the server has streamed its template, so the tag handlers of a page see the state its own
// dispatch set.
int HandleExtensionRequest(platform::EXTENSION_CONTROL_BLOCK* request);
// Version 1, description "QDX". Gives 1.
int ReportExtensionVersion(platform::HSE_VERSION_INFO* version);
// Gives 1 and does nothing else.
int ReleaseExtension(std::uint32_t flags);
// The request's parameter text (support code 2007); null stands for empty parameters.
const char* GetRequestParameters(platform::EXTENSION_CONTROL_BLOCK* request);

// The parameters with the value of every pair named "PASSWORD" (after URL decoding) removed, as
// they are recorded in the settings file. Pairs are separated by "&" and "?".
std::string WithoutPasswordValues(std::string_view parameters);

// The system-management library that answers the password questions: made and loaded by the
// first question (under the page lock), unloaded and freed by ReleaseManagementLibrary at
// shut-down, once the server has stopped.
extern std::unique_ptr<diag::SystemManagementLibrary> managementLibrary;
void ReleaseManagementLibrary();
// Asks the library whether a setup password is set (once per process, as the first page
// request would) and gives its answer; false when the library is missing or unusable.
bool SetupPasswordIsSet();

// The calls the dispatcher makes into other subsystems. They default to the real functions;
// tests replace them to observe the calls and to play the system-management library.
struct DispatcherCalls {
  bool (*startDiagnosticsRun)(diag::RunKind kind);
  void (*applyRequestLanguage)(std::string_view parameters);
  void (*beginNewComparison)();
  std::int32_t (*loadManagementLibrary)(diag::SystemManagementLibrary* library, const char* path,
                                        std::int32_t initArg1, std::int32_t initArg2);
  std::int32_t (*isSetupPasswordSet)(diag::SystemManagementLibrary* library);
  std::int32_t (*changeLockState)(diag::SystemManagementLibrary* library, const unsigned char* text,
                                  std::uint32_t length, std::int32_t mode, unsigned char* status);
  // The table handed back with every page (support code 2001).
  const platform::TagTableEntry* tagTable;
};

// The real calls.
DispatcherCalls DefaultDispatcherCalls();
// Replaces the calls; null restores the real ones. Not to be switched while requests run.
void SetDispatcherCallsForTesting(const DispatcherCalls* calls);

}  // namespace web
