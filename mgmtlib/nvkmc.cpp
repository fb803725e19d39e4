// The system-management library: answers whether a setup password is set and checks one.
//
// The password is kept as a salted Argon2id hash (platform/password_hash.h) in "NvkMC.pwd"
// beside the library, readable by its owner only. Passwords are 1 to 8 characters from A-Z and
// 0-9 and compare without regard to case, as firmware setup passwords do: they are upper-cased
// before hashing and before verification.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "mgmtlib/password_store.h"
#include "platform/password_hash.h"

namespace {

// Set by a successful verification, consumed by the following mode-1 call.
std::atomic<bool> lastCheckVerified{false};

std::string LibraryDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "./";
  }
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t NvkMCInit(std::int32_t, std::int32_t) {
  return platform::SecretHashingAvailable() ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t NvkMCGetIsAPwdSet() {
  return mgmtlib::IsPasswordSet(LibraryDirectory()) ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t NvkMCChangeSysObjLockState(
    const unsigned char* text, std::uint32_t length, std::int32_t mode, unsigned char* status) {
  if (mode == 1) {
    const bool verified = lastCheckVerified.exchange(false);
    if (status != nullptr) *status = verified ? 1 : 0;
    return verified ? 1 : 0;
  }
  if (mode != 0 || text == nullptr) return 0;
  const std::string typed(reinterpret_cast<const char*>(text), length);
  const bool ok = mgmtlib::VerifyPassword(LibraryDirectory(), typed);
  lastCheckVerified.store(ok);
  if (status != nullptr) *status = ok ? 1 : 0;
  return ok ? 1 : 0;
}

#define NVKMC_UNSUPPORTED(name)                                \
  __attribute__((visibility("default"))) std::int32_t name() { \
    return 0;                                                  \
  }
NVKMC_UNSUPPORTED(NvkMCDetect)
NVKMC_UNSUPPORTED(NvkMCObtainBiosData)
NVKMC_UNSUPPORTED(NvkMCObtainSSData)
NVKMC_UNSUPPORTED(NvkMCGetFoundDevicesCount)
NVKMC_UNSUPPORTED(NvkMCGetOpSysLangCode)
NVKMC_UNSUPPORTED(NvkMCGetOpSysCode)
NVKMC_UNSUPPORTED(NvkMCGetOpSysServiceRelease)
NVKMC_UNSUPPORTED(NvkMCGetOpSysPlatform)
NVKMC_UNSUPPORTED(NvkMCGetMachineID)
NVKMC_UNSUPPORTED(NvkMCGetROMVersion)
NVKMC_UNSUPPORTED(NvkMCGetROMFamily)
NVKMC_UNSUPPORTED(NvkMCGetAssetTag)
NVKMC_UNSUPPORTED(NvkMCGetOwnershipString)
NVKMC_UNSUPPORTED(NvkMCGetSerialNumber)
NVKMC_UNSUPPORTED(NvkMCIsCPUSerNumSupported)
NVKMC_UNSUPPORTED(NvkMCGetFoundDeviceAtIndex)
NVKMC_UNSUPPORTED(NvkMCFlashRomFromCAB)
NVKMC_UNSUPPORTED(NvkMCSetAPwd)
NVKMC_UNSUPPORTED(NvkMCCall32bitInt15IOCtl)
NVKMC_UNSUPPORTED(NvkMCSetSecuritySettings)
NVKMC_UNSUPPORTED(NvkMCGetSysObjListSize)
NVKMC_UNSUPPORTED(NvkMCGetSysObjList)
NVKMC_UNSUPPORTED(NvkMCGetSysObjInfo)
NVKMC_UNSUPPORTED(NvkMCGetSysObjValue)
NVKMC_UNSUPPORTED(NvkMCSetSysObjValue)
#undef NVKMC_UNSUPPORTED

}  // extern "C"
