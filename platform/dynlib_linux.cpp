// Dynamic libraries through dlopen.
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <string>

namespace platform {

void* LoadDynamicLibrary(std::string_view path) {
  // RTLD_LOCAL keeps one library's exports from satisfying another's look-ups.
  return ::dlopen(std::string(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindLibraryExport(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return ::dlsym(library, name);
}

void FreeDynamicLibrary(void* library) {
  if (library != nullptr) (void)::dlclose(library);  // nothing to do about a failed unload
}

}  // namespace platform
