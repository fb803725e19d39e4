// Internal to platform/: profile operations that the registry store needs beyond the public ones.
#pragma once

#include <string_view>

namespace platform::internal {

// Adds an empty section to the file (created as needed) when it is missing. 1 on success.
int EnsureProfileSection(std::string_view section, std::string_view fileName);

}  // namespace platform::internal
