// A stand-in system-management library: a setup password "ABC" is set; it counts its calls.
#include <cstdint>
#include <cstring>

namespace {
// Counts every NvkMCInit call, whatever its arguments; FakeInitCalls reads it.
int initCalls = 0;
int lockCalls = 0;
}  // namespace

extern "C" {

// Usable only when called with the arguments the agent passes (0, 1).
std::int32_t NvkMCInit(std::int32_t first, std::int32_t second) {
  ++initCalls;
  // Returns 7 only for the pair (0, 1); any other pair, e.g. (1, 0), gives 0.
  return first == 0 && second == 1 ? 7 : 0;
}
std::int32_t NvkMCGetIsAPwdSet() {
  return 1;
}
std::int32_t NvkMCChangeSysObjLockState(const unsigned char* text, std::uint32_t length,
                                        std::int32_t mode, unsigned char* status) {
  ++lockCalls;
  // A mode other than 0 or 1 returns 0 before status is written, yet still counts, since the
  // counter moved first.
  if (mode != 0 && mode != 1) return 0;
  *status = static_cast<unsigned char>(mode + 1);
  // status already holds mode+1 (1 or 2) even on a mismatch; only length 3 with the bytes "ABC"
  // returns 1, so "ABCD" of length 4 returns 0.
  return length == 3 && std::memcmp(text, "ABC", 3) == 0 ? 1 : 0;
}

int FakeInitCalls() {
  return initCalls;
}
int FakeLockCalls() {
  return lockCalls;
}

// Looked up, never called.
void NvkMCDetect() {}
void NvkMCObtainBiosData() {}
void NvkMCObtainSSData() {}
void NvkMCGetFoundDevicesCount() {}
void NvkMCGetOpSysLangCode() {}
void NvkMCGetOpSysCode() {}
void NvkMCGetOpSysServiceRelease() {}
void NvkMCGetOpSysPlatform() {}
void NvkMCGetMachineID() {}
void NvkMCGetROMVersion() {}
void NvkMCGetROMFamily() {}
void NvkMCGetAssetTag() {}
void NvkMCGetOwnershipString() {}
void NvkMCGetSerialNumber() {}
void NvkMCGetFoundDeviceAtIndex() {}
void NvkMCFlashRomFromCAB() {}
void NvkMCSetAPwd() {}
void NvkMCCall32bitInt15IOCtl() {}
void NvkMCIsCPUSerNumSupported() {}
void NvkMCSetSecuritySettings() {}
void NvkMCGetSysObjListSize() {}
void NvkMCGetSysObjList() {}
void NvkMCGetSysObjInfo() {}
void NvkMCGetSysObjValue() {}
#ifndef NVKQ_FAKE_MGMT_INCOMPLETE
// Defining NVKQ_FAKE_MGMT_INCOMPLETE leaves this export out, so one looked-up name is absent from
// the library.
void NvkMCSetSysObjValue() {}
#endif
}
