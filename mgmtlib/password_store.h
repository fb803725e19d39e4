// The setup-password file kept beside the system-management library: "NvkMC.pwd", an Argon2id
// hash string, readable and writable by its owner only.
#pragma once

#include <string>
#include <string_view>

namespace mgmtlib {

inline constexpr const char* kPasswordFileName = "NvkMC.pwd";

// 1 to 8 characters, each A-Z, a-z or 0-9.
bool IsValidPassword(std::string_view password);
// A password is set when the file holds a hash.
bool IsPasswordSet(const std::string& directory);
// Upper-cases `typed` and checks it against the stored hash (constant-time comparison).
// False when no password is set or `typed` is not a valid password.
bool VerifyPassword(const std::string& directory, std::string_view typed);
// Stores the hash of the upper-cased password, replacing the file atomically. Returns an empty
// text on success, else what went wrong.
std::string SetPassword(const std::string& directory, std::string_view password);
// Removes the file. Returns an empty text on success (also when none was set).
std::string ClearPassword(const std::string& directory);

}  // namespace mgmtlib
