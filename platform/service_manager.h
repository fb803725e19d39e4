// The service manager: status reports of a running service and the stop of a service unit.
//
// Reproduced from Windows: the service's status reports (start pending, running, stop pending,
// stopped, with an exit code and a wait hint) and "stop the service, then query its state while
// it is stopping". On Linux the service manager is systemd: status reports are notification
// messages (sd_notify) and the stop is a StopUnit call on the system bus (sd-bus), with the
// unit's ActiveState read once a second while it is "deactivating". The stop control itself is
// SIGTERM (platform/stop_signals.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

enum class ServiceState { stopped, startPending, stopPending, running };

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  // With `stopped`: the error the service ended with (sent as ERRNO=), 0 for a clean end.
  int errorCode = 0;
  // With the pending states: how much longer the transition may take (EXTEND_TIMEOUT_USEC=).
  std::uint32_t waitHintMs = 0;
  // A line for the status display (STATUS=).
  std::string_view text;
};

// 1 when the service manager took the report, and also when the process has no service manager
// to report to (NOTIFY_SOCKET unset); 0 when sending failed (LastErrorCode tells why).
[[nodiscard]] int ReportServiceManagerStatus(const ServiceStatus& status);

// True when the calling process runs inside `unit` (its control group names it). Asking the
// service manager to stop that unit from inside it would wait for itself.
bool ProcessBelongsToUnit(std::string_view unit);

enum class UnitStop {
  stopped,     // the stop was accepted and the unit has left "deactivating"
  notRunning,  // no service manager on the bus, unit unknown, or not active
  refused,     // the service manager refused the stop (for example: not privileged)
};

// Asks the service manager to stop `unit` (mode "replace"); while the unit is stopping, waits
// one second and reads its state again, as long as that read succeeds.
UnitStop StopServiceUnit(std::string_view unit);

}  // namespace platform
