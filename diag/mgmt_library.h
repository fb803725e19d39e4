// The system-management library wrapper (setup-password questions) and the password key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace diag {

class SystemManagementLibrary {
 public:
  SystemManagementLibrary();
  // Unloads the library when it is still loaded.
  ~SystemManagementLibrary();
  SystemManagementLibrary(const SystemManagementLibrary&) = delete;
  SystemManagementLibrary& operator=(const SystemManagementLibrary&) = delete;

  // path null: the agent's own directory. Returns the init result (0: unusable). A library that
  // another user could have replaced is not loaded: unusable, with the reason in refusal().
  std::int32_t load(const char* path, std::int32_t initArg1, std::int32_t initArg2);
  const std::string& refusal() const { return refusal_; }
  std::int32_t isSetupPasswordSet();
  std::int32_t changeLockState(const unsigned char* text, std::uint32_t length, std::int32_t mode,
                               unsigned char* status);
  void unload();

 private:
  struct Exports;
  std::unique_ptr<Exports> exports_;
  std::int32_t initResult_ = 0;
  void* module_ = nullptr;
  std::string refusal_;
};

class PasswordKey {
 public:
  PasswordKey();
  ~PasswordKey();
  // Returns the number of bytes processed; `output` gets exactly `length` bytes.
  int unscramble(const std::string& scrambled, std::string* output, std::uint16_t length);

 private:
  std::string key_;
  std::uint8_t length_ = 0;
};

}  // namespace diag
