// The system-management library wrapper, which answers the setup-password questions, and the key
// that unscrambles a submitted password.
#include "diag/mgmt_library.h"

#include <array>
#include <cstddef>

#include "platform/ascii.h"
#include "platform/dynlib.h"
#include "platform/files.h"

namespace diag {

namespace {

using InitFn = std::int32_t (*)(std::int32_t, std::int32_t);
using PasswordSetFn = std::int32_t (*)();
using ChangeLockStateFn = std::int32_t (*)(const unsigned char*, std::uint32_t, std::int32_t,
                                           unsigned char*);

// Looked up in this order; all must be present before the library counts as usable, although
// only the first, the sixth and the twenty-third are ever called.
constexpr std::array<const char*, 28> kExportNames = {
    "NvkMCInit",
    "NvkMCDetect",
    "NvkMCObtainBiosData",
    "NvkMCObtainSSData",
    "NvkMCGetFoundDevicesCount",
    "NvkMCGetIsAPwdSet",
    "NvkMCGetOpSysLangCode",
    "NvkMCGetOpSysCode",
    "NvkMCGetOpSysServiceRelease",
    "NvkMCGetOpSysPlatform",
    "NvkMCGetMachineID",
    "NvkMCGetROMVersion",
    "NvkMCGetROMFamily",
    "NvkMCGetAssetTag",
    "NvkMCGetOwnershipString",
    "NvkMCGetSerialNumber",
    "NvkMCGetFoundDeviceAtIndex",
    "NvkMCFlashRomFromCAB",
    "NvkMCSetAPwd",
    "NvkMCCall32bitInt15IOCtl",
    "NvkMCIsCPUSerNumSupported",
    "NvkMCSetSecuritySettings",
    "NvkMCChangeSysObjLockState",
    "NvkMCGetSysObjListSize",
    "NvkMCGetSysObjList",
    "NvkMCGetSysObjInfo",
    "NvkMCGetSysObjValue",
    "NvkMCSetSysObjValue",
};
constexpr std::size_t kInitIndex = 0;
constexpr std::size_t kPasswordSetIndex = 5;
constexpr std::size_t kChangeLockStateIndex = 22;

constexpr std::string_view kLibraryFileName = "NvkMC.dll";

}  // namespace

struct SystemManagementLibrary::Exports {
  std::array<void*, kExportNames.size()> entries{};
};

SystemManagementLibrary::SystemManagementLibrary() : exports_(std::make_unique<Exports>()) {}

SystemManagementLibrary::~SystemManagementLibrary() {
  unload();
}

std::int32_t SystemManagementLibrary::load(const char* path, std::int32_t initArg1,
                                           std::int32_t initArg2) {
  std::string libraryPath;
  if (path != nullptr) {
    libraryPath = path;
  } else {
    const std::string executable = platform::OwnExecutablePath();
    const std::size_t slash = executable.rfind('/');
    libraryPath = slash == std::string::npos ? std::string() : executable.substr(0, slash + 1);
  }
  if (!platform::EndsWithIgnoringCase(libraryPath, "NVKMC.DLL")) {
    if (libraryPath.empty() || libraryPath.back() != '/') libraryPath += '/';
    libraryPath += kLibraryFileName;
  }
  // A second load releases the first module rather than leaking it.
  unload();
  refusal_.clear();
  // Found whatever the case of its name, like every file the agent names.
  const std::string resolved = platform::ResolvePath(libraryPath);
  if (platform::FileExists(resolved)) {
    // Loaded into a root process, a library another user can replace runs their code as root.
    refusal_ = platform::UntrustedFileReason(resolved);
    if (!refusal_.empty()) return initResult_;
  }
  module_ = platform::LoadDynamicLibrary(resolved);
  if (module_ == nullptr) return initResult_;

  bool allFound = true;
  for (std::size_t i = 0; i < kExportNames.size(); ++i) {
    exports_->entries[i] = platform::FindLibraryExport(module_, kExportNames[i]);
    if (exports_->entries[i] == nullptr) allFound = false;
  }
  if (allFound) {
    auto init = reinterpret_cast<InitFn>(exports_->entries[kInitIndex]);
    initResult_ = init(initArg1, initArg2);
  }
  return initResult_;
}

std::int32_t SystemManagementLibrary::isSetupPasswordSet() {
  if (initResult_ == 0) return 0;
  auto passwordSet = reinterpret_cast<PasswordSetFn>(exports_->entries[kPasswordSetIndex]);
  return passwordSet();
}

std::int32_t SystemManagementLibrary::changeLockState(const unsigned char* text,
                                                      std::uint32_t length, std::int32_t mode,
                                                      unsigned char* status) {
  if (initResult_ == 0) return 0;
  auto change = reinterpret_cast<ChangeLockStateFn>(exports_->entries[kChangeLockStateIndex]);
  return change(text, length, mode, status);
}

void SystemManagementLibrary::unload() {
  if (module_ != nullptr) platform::FreeDynamicLibrary(module_);
  module_ = nullptr;
  initResult_ = 0;
  exports_->entries.fill(nullptr);
}

PasswordKey::PasswordKey() {
  // Assembled at run time so that the key does not stand in the executable as one text. The
  // page's password control (the "password-control" script of the page templates) scrambles with
  // the same bytes. Each lies between 1 and 6, so that an upper-cased letter or digit scrambles to
  // a printable character from "1" to "`", which the dispatcher's upper-casing leaves alone.
  const unsigned char bytes[] = {3, 6, 1, 5, 2};
  for (const unsigned char b : bytes) key_.push_back(static_cast<char>(b));
  length_ = static_cast<std::uint8_t>(key_.size());
}

PasswordKey::~PasswordKey() {
  volatile char* bytes = key_.data();
  for (std::size_t i = 0; i < key_.size(); ++i) bytes[i] = 0;
  key_.clear();
  length_ = 0;
}

int PasswordKey::unscramble(const std::string& scrambled, std::string* output,
                            std::uint16_t length) {
  output->assign(length, '\0');
  if (length_ == 0) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Bytes past the end of the input count as zero bytes, which stay zero.
    const auto in = i < scrambled.size() ? static_cast<unsigned char>(scrambled[i]) : 0u;
    if (in == 0) continue;
    const auto k = static_cast<unsigned char>(key_[i % length_]);
    (*output)[i] = static_cast<char>(static_cast<unsigned char>(in - k));
  }
  return length;
}

}  // namespace diag
