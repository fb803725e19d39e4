// Names of PCI and USB devices from Debian's hwdata database (pci.ids and usb.ids), read at run
// time below a root directory, and the hardware a sysfs device belongs to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diag::program {

enum class DeviceBus { pci, usb };

struct HardwareId {
  DeviceBus bus = DeviceBus::pci;
  unsigned vendor = 0;
  unsigned device = 0;
  auto operator<=>(const HardwareId&) const = default;
};

struct HardwareName {
  std::string vendor;  // empty when the database does not know the vendor
  std::string device;  // empty when it does not know the device
};

// The names of `wanted` (all of one bus) in a database text in the ids format: vendor lines
// "vvvv  name", device lines "<tab>dddd  name"; comments, subsystem lines and the class and
// other sections after the vendors are passed over. Ids the text does not hold are left out.
std::map<HardwareId, HardwareName> ParseIdsDatabase(std::string_view text, DeviceBus bus,
                                                    const std::vector<HardwareId>& wanted);

// The names of `wanted` from root + /usr/share/hwdata/{pci,usb}.ids (or the copies in
// /usr/share/misc and /var/lib/usbutils). Empty when the database is not installed.
std::map<HardwareId, HardwareName> LookUpHardwareNames(const std::string& root,
                                                       const std::vector<HardwareId>& wanted);

// "Red Hat, Inc. Virtio 1.0 network device [1af4:1041]"; the vendor alone when the device is
// unknown; empty when the vendor is unknown too (the caller keeps its own description).
std::string NamedHardware(const std::map<HardwareId, HardwareName>& names, const HardwareId& id);

// The ids as "1af4:1041".
std::string IdText(const HardwareId& id);

// The PCI function or USB device that the sysfs object at root + `path` (a link such as
// /sys/class/net/eth0/device) lies on: the nearest directory on its resolved path that carries
// PCI vendor and device ids or USB idVendor and idProduct. None when there is none below
// root + /sys.
std::optional<HardwareId> HardwareOf(const std::string& root, const std::string& path);

}  // namespace diag::program
