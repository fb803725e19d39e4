// The registry store: registry.ini in the system directory, one section per key path.
#include "platform/registry.h"

#include <optional>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/profile_internal.h"
#include "platform/profile_text.h"

namespace platform {
namespace {

// Values are read into 256 bytes, as the callers' fixed buffers hold them.
constexpr std::size_t kMaxValueBytes = 255;

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

// A key path becomes a section name: a ']' would end it early.
bool IsStorableKeyPath(std::string_view keyPath) {
  return !HasLineBreak(keyPath) && keyPath.find(']') == keyPath.npos;
}

// A value name becomes a key: '=' would end it early, a leading ';' or '[' would turn the line
// into a comment or a section header.
bool IsStorableValueName(std::string_view valueName) {
  const std::string_view name = internal::TrimSpaces(valueName);
  if (HasLineBreak(name) || name.find('=') != name.npos) return false;
  return name.empty() || (name.front() != ';' && name.front() != '[');
}

bool PrepareStore() {
  return MakeDirectories(SystemRoot()) == 1;
}

}  // namespace

std::string RegistryFilePath() {
  return SystemRoot() + "/registry.ini";
}

RegistryStatus RegistryQueryValue(std::string_view keyPath, std::string_view valueName,
                                  std::string* value) {
  // One snapshot of the file answers both questions: does the key exist, and the value.
  const std::optional<std::string> content = ReadWholeFile(RegistryFilePath());
  if (!content) return RegistryStatus::keyMissing;
  const internal::ProfileText text(*content);
  const auto header = text.findSection(internal::TrimSpaces(keyPath));
  if (!header) return RegistryStatus::keyMissing;
  const auto found = text.findKey(*header, internal::TrimSpaces(valueName));
  if (!found) return RegistryStatus::valueMissing;
  const std::string_view stored = internal::Unquote(text.lines()[*found].value);
  if (value != nullptr) value->assign(stored.substr(0, kMaxValueBytes));
  return RegistryStatus::ok;
}

bool RegistryKeyExists(std::string_view keyPath) {
  return ProfileSectionExists(keyPath, RegistryFilePath());
}

int RegistrySetValue(std::string_view keyPath, std::string_view valueName, std::string_view value) {
  if (!IsStorableKeyPath(keyPath) || !IsStorableValueName(valueName) || HasLineBreak(value)) {
    return 0;
  }
  if (!PrepareStore()) return 0;
  // Quoted, so that a value's outer blanks and quotes come back exactly as they were set.
  const std::string quoted = "\"" + std::string(value) + "\"";
  return WriteProfileString(keyPath, valueName, quoted, RegistryFilePath());
}

int RegistryCreateKey(std::string_view keyPath) {
  if (!IsStorableKeyPath(keyPath) || !PrepareStore()) return 0;
  return internal::EnsureProfileSection(keyPath, RegistryFilePath());
}

}  // namespace platform
