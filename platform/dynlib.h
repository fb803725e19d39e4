// Dynamic libraries: load by full path, look up exports by name, unload.
#pragma once

#include <string_view>

namespace platform {

// Null when the library cannot be loaded.
[[nodiscard]] void* LoadDynamicLibrary(std::string_view path);
// Null when the export is missing.
void* FindLibraryExport(void* library, const char* name);
void FreeDynamicLibrary(void* library);

}  // namespace platform
