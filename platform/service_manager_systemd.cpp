// The service manager as systemd: notification messages and StopUnit over the system bus.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service_manager.h"

namespace platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

// Notification fields are one per line, so a text must not carry a line break of its own.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

struct BusMessage {
  sd_bus_message* message = nullptr;
  ~BusMessage() { sd_bus_message_unref(message); }
};

// The unit's object path; empty when the manager does not know the unit.
std::string UnitObjectPath(sd_bus* bus, const std::string& unit) {
  BusError error;
  BusMessage reply;
  if (sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "GetUnit",
                         &error.error, &reply.message, "s", unit.c_str()) < 0) {
    return std::string();
  }
  const char* path = nullptr;
  if (sd_bus_message_read(reply.message, "o", &path) < 0 || path == nullptr) return std::string();
  return path;
}

// The unit's ActiveState ("active", "deactivating", ...); empty when it cannot be read.
std::string ActiveState(sd_bus* bus, const std::string& objectPath) {
  BusError error;
  char* state = nullptr;
  if (sd_bus_get_property_string(bus, kDestination, objectPath.c_str(), kUnitInterface,
                                 "ActiveState", &error.error, &state) < 0) {
    return std::string();
  }
  std::string result = state != nullptr ? state : "";
  std::free(state);
  return result;
}

}  // namespace

int ReportServiceManagerStatus(const ServiceStatus& status) {
  std::string message;
  switch (status.state) {
    case ServiceState::startPending:
      break;
    case ServiceState::running:
      message += "READY=1\n";
      break;
    case ServiceState::stopPending:
      message += "STOPPING=1\n";
      break;
    case ServiceState::stopped:
      if (status.errorCode != 0) message += "ERRNO=" + std::to_string(status.errorCode) + "\n";
      break;
  }
  if (status.waitHintMs != 0 &&
      (status.state == ServiceState::startPending || status.state == ServiceState::stopPending)) {
    message +=
        "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.waitHintMs} * 1000) + "\n";
  }
  message += "STATUS=" + OneLine(status.text);
  // NOTIFY_SOCKET stays set: a later report of this process needs it again.
  const int result = sd_notify(0, message.c_str());
  if (result < 0) {
    errno = -result;
    return 0;
  }
  return 1;  // sent, or no service manager listening for reports (result 0)
}

bool ProcessBelongsToUnit(std::string_view unit) {
  char* own = nullptr;
  if (sd_pid_get_unit(0, &own) < 0 || own == nullptr) return false;
  const bool same = unit == own;
  std::free(own);
  return same;
}

UnitStop StopServiceUnit(std::string_view unitName) {
  const std::string unit(unitName);
  Bus bus;
  if (sd_bus_open_system(&bus.bus) < 0) return UnitStop::notRunning;

  const std::string objectPath = UnitObjectPath(bus.bus, unit);
  if (objectPath.empty()) return UnitStop::notRunning;  // not loaded: it cannot be running
  const std::string before = ActiveState(bus.bus, objectPath);
  if (before.empty() || before == "inactive" || before == "failed") return UnitStop::notRunning;

  {
    BusError error;
    BusMessage reply;
    if (sd_bus_call_method(bus.bus, kDestination, kManagerPath, kManagerInterface, "StopUnit",
                           &error.error, &reply.message, "ss", unit.c_str(), "replace") < 0) {
      return UnitStop::refused;
    }
  }
  // The stop job runs on; the unit's own stop timeout bounds how long it stays "deactivating".
  do {
    ::sleep(1);
  } while (ActiveState(bus.bus, objectPath) == "deactivating");
  return UnitStop::stopped;
}

}  // namespace platform
