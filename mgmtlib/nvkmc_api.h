// The exported interface of the system-management library NvkMC.dll: the agent looks these up
// by name. Only initialisation, the setup-password question and the password check do work; the
// other entry points exist so that the library offers the full interface, and answer failure.
#pragma once

#include <cstdint>

extern "C" {

using NvkMCInitFn = std::int32_t (*)(std::int32_t arg1, std::int32_t arg2);
using NvkMCGetIsAPwdSetFn = std::int32_t (*)();
// mode 0 verifies the password; mode 1 succeeds only right after a verified password.
using NvkMCChangeSysObjLockStateFn = std::int32_t (*)(const unsigned char* text,
                                                      std::uint32_t length, std::int32_t mode,
                                                      unsigned char* status);
// Every other entry point: no arguments the agent relies on; answers 0.
using NvkMCUnsupportedFn = std::int32_t (*)();
}
