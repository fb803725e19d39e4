// A registry store kept in the system directory as registry.ini.
//
// Reproduced from Windows: keys are paths written with backslashes (for example
// "HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\App Paths\NVKQDXAG.EXE"),
// matched without regard to case; a key can exist without values; values are texts. The file
// holds one section per key and one name=value line per value, written through the profile
// layer, so writes are atomic and serialised. A missing file is an empty registry.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class RegistryStatus { ok, keyMissing, valueMissing };

// Reads `valueName` of `keyPath` (at most 255 bytes). `value` is set only on ok.
[[nodiscard]] RegistryStatus RegistryQueryValue(std::string_view keyPath,
                                                std::string_view valueName, std::string* value);
// True when the key exists (it may hold no values).
bool RegistryKeyExists(std::string_view keyPath);
// Creates the key if missing and sets the value. Returns 1 on success.
[[nodiscard]] int RegistrySetValue(std::string_view keyPath, std::string_view valueName,
                                   std::string_view value);
// Creates the key if missing. Returns 1 on success.
[[nodiscard]] int RegistryCreateKey(std::string_view keyPath);
// The path of the registry file: SystemRoot() + "/registry.ini".
std::string RegistryFilePath();

}  // namespace platform
