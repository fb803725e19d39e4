// The names the agent and the diagnostics program agree on: the program's file, the class name of
// the window it shows while it runs, and the handshake file both write.
#pragma once

namespace state {

// The diagnostics program, in the agent directory.
inline constexpr const char* kDiagnosticsProgramName = "NVKDIAG.EXE";
// A running diagnostics program shows a window whose class name contains this text; the agent
// starts no program while one is found.
inline constexpr const char* kDiagnosticsWindowClass = "NVK.Tessara";
// The handshake file in the agent directory, section "Settings": the start mark "QDXStart", the
// launch counter and the command line.
inline constexpr const char* kHandshakeFileName = "ZUDURIZ.INI";
inline constexpr const char* kHandshakeSection = "Settings";

}  // namespace state
