// PCI and USB names from the hwdata database, and the hardware under a sysfs object.
#include "diagprogram/hwdata.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace diag::program {
namespace {

namespace fs = std::filesystem;

// The databases are about 1.5 MB; a file far beyond that is not one.
constexpr std::uintmax_t kMaxDatabaseBytes = 64u << 20;

// Accepts digits in either case, so the ids files and the sysfs id texts are both read as they
// come.
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four hex digits followed by at least one blank: the id, and the name after the blanks.
std::optional<std::pair<unsigned, std::string_view>> IdAndName(std::string_view line) {
  // A line under 6 bytes cannot hold four digits, a blank and a name. The check also keeps the
  // reads of line[4] and the first four bytes in range.
  if (line.size() < 6 || !std::all_of(line.begin(), line.begin() + 4, IsHex) ||
      (line[4] != ' ' && line[4] != '\t')) {
    return std::nullopt;
  }
  unsigned id = 0;
  // For example, "1af4  Red Hat, Inc." gives 1*4096 + 10*256 + 15*16 + 4 = 6900 (0x1af4) and the
  // name "Red Hat, Inc.". The expression c | 0x20 folds 'A' to 'a', so both give 10.
  for (char c : line.substr(0, 4)) {
    id = id * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  // Trims leading blanks and trailing spaces or a carriage return (files with CRLF ends). The view
  // still points into the caller's text.
  std::string_view name = line.substr(4);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.remove_suffix(1);
  return std::make_pair(id, name);
}

// Takes the candidates in order and returns the whole text of the first one whose size can be
// read, is within kMaxDatabaseBytes and opens. Gives none when every candidate fails.
std::optional<std::string> ReadDatabase(const std::string& root,
                                        std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    const std::string path = root + candidate;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > kMaxDatabaseBytes) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return std::nullopt;
}

std::string Hex4(unsigned value) {
  char text[8];
  // The mask keeps the result at four digits, so only the low 16 bits of a larger value show.
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
  return text;
}

// Reads the first line of a sysfs id file, drops an optional 0x prefix and trims trailing blanks.
// Anything but one to four hex digits gives none, so stoul below never exceeds 0xFFFF.
std::optional<unsigned> HexFile(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  if (text.rfind("0x", 0) == 0) text.erase(0, 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), IsHex)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

// A PCI address as sysfs names a function's directory: "0000:00:1c.0".
bool IsPciAddress(const std::string& name) {
  if (name.size() != 12) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool separator = i == 4 || i == 7 || i == 10;
    if (separator ? name[i] != (i == 10 ? '.' : ':') : !IsHex(name[i])) return false;
  }
  return true;
}

}  // namespace

std::map<HardwareId, HardwareName> ParseIdsDatabase(std::string_view text, DeviceBus bus,
                                                    const std::vector<HardwareId>& wanted) {
  // Collects only the vendors of wanted ids on this bus, so the device lines of every other vendor
  // are skipped.
  std::set<unsigned> vendors;
  for (const HardwareId& id : wanted) {
    if (id.bus == bus) vendors.insert(id.vendor);
  }
  std::map<HardwareId, HardwareName> names;
  // The vendor whose device lines follow, when it is wanted.
  bool inWantedVendor = false;
  unsigned vendor = 0;
  std::string vendorName;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '\t') {
      // Lines with two leading tabs are subsystem lines. They are passed over, as is every device
      // line of an unwanted vendor.
      if (!inWantedVendor || line.size() < 2 || line[1] == '\t') continue;  // subsystem lines
      const auto device = IdAndName(line.substr(1));
      if (!device) continue;
      const HardwareId id{bus, vendor, device->first};
      if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) {
        names[id] = {vendorName, std::string(device->second)};
      }
      continue;
    }
    // Any other line starts a vendor, or a later section ("C 02  Network controller").
    inWantedVendor = false;
    // The class section's "C 02  Network controller" fails IdAndName, so inWantedVendor stays
    // false and the tab lines under it are ignored.
    const auto entry = IdAndName(line);
    if (!entry || !vendors.contains(entry->first)) continue;
    inWantedVendor = true;
    vendor = entry->first;
    vendorName = std::string(entry->second);
    // Each wanted id of this vendor first gets the vendor name with an empty device, so an id with
    // no device line still carries its vendor. The contains test keeps a device name already found
    // if the vendor line appears again.
    for (const HardwareId& id : wanted) {
      if (id.bus == bus && id.vendor == vendor && !names.contains(id)) {
        names[id] = {vendorName, std::string()};
      }
    }
  }
  return names;
}

std::map<HardwareId, HardwareName> LookUpHardwareNames(const std::string& root,
                                                       const std::vector<HardwareId>& wanted) {
  std::map<HardwareId, HardwareName> names;
  // Each database is read only when some wanted id is on its bus.
  const auto any = [&wanted](DeviceBus bus) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [bus](const HardwareId& id) { return id.bus == bus; });
  };
  if (any(DeviceBus::pci)) {
    if (const auto text =
            ReadDatabase(root, {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"})) {
      // The PCI and USB results never share a key because the bus is part of each HardwareId.
      names.merge(ParseIdsDatabase(*text, DeviceBus::pci, wanted));
    }
  }
  if (any(DeviceBus::usb)) {
    if (const auto text =
            ReadDatabase(root, {"/usr/share/hwdata/usb.ids", "/usr/share/misc/usb.ids",
                                "/var/lib/usbutils/usb.ids"})) {
      names.merge(ParseIdsDatabase(*text, DeviceBus::usb, wanted));
    }
  }
  return names;
}

std::string IdText(const HardwareId& id) {
  return Hex4(id.vendor) + ":" + Hex4(id.device);
}

std::string NamedHardware(const std::map<HardwareId, HardwareName>& names, const HardwareId& id) {
  const auto found = names.find(id);
  // Gives an empty text when the id is absent or has no vendor name, so the caller falls back to
  // its own description.
  if (found == names.end() || found->second.vendor.empty()) return {};
  std::string text = found->second.vendor;
  if (!found->second.device.empty()) text += " " + found->second.device;
  return text + " [" + IdText(id) + "]";
}

std::optional<HardwareId> HardwareOf(const std::string& root, const std::string& path) {
  std::error_code error;
  // Both paths are resolved, so the prefix test below compares real directories. A path that does
  // not exist under root gives none.
  const fs::path sys = fs::weakly_canonical(root + "/sys", error);
  if (error) return std::nullopt;
  fs::path at = fs::canonical(root + path, error);
  if (error) return std::nullopt;
  // Up the device tree, never above the root's /sys.
  for (; !at.empty() && at != sys && at.string().rfind(sys.string() + "/", 0) == 0;
       at = at.parent_path()) {
    // Each level is first asked for USB idVendor and idProduct, so a USB device is found before
    // any PCI function above it.
    const auto usbVendor = HexFile(at / "idVendor");
    const auto usbProduct = HexFile(at / "idProduct");
    if (usbVendor && usbProduct) return HardwareId{DeviceBus::usb, *usbVendor, *usbProduct};
    // Only directories named as a PCI address are read for vendor and device files, so other
    // objects on the path that have files of those names are not taken.
    if (!IsPciAddress(at.filename().string())) continue;
    const auto vendor = HexFile(at / "vendor");
    const auto device = HexFile(at / "device");
    if (vendor && device) return HardwareId{DeviceBus::pci, *vendor, *device};
  }
  return std::nullopt;
}

}  // namespace diag::program
