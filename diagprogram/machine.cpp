// Machine readers: firmware, processors, memory, storage, PCI, network, USB and the system.
#include "diagprogram/machine.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "diagprogram/hardware_errors.h"
#include "diagprogram/hwdata.h"
#include "diagprogram/messages.h"

namespace diag::program {
namespace {

namespace fs = std::filesystem;

// Used in two places: Add cleans every value to this width, and FormatRecord cuts every whole
// "Key: value" line to it.
constexpr std::size_t kRecordWidth = 150;  // the comparison pages clip rows at 158 columns

// Strips newlines, carriage returns, spaces and tabs from the end, but only spaces and tabs from
// the start. For example, "  abc \r\n" becomes "abc".
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Binary mode keeps NUL bytes, which ModuleSection needs in the DMI raw entries. An unreadable
// file and an empty file both return an empty string.
std::string ReadBinaryFile(const std::string& root, const std::string& path) {
  std::ifstream in(root + path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The names come back sorted, so every section lists devices in the same order on each run. A
// missing directory gives an empty list. An iteration error stops the loop and keeps the names
// collected so far.
std::vector<std::string> ListDirectory(const std::string& root, const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(root + path, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The error_code overload never throws; an error reads as "does not exist".
bool Exists(const std::string& root, const std::string& path) {
  std::error_code error;
  return fs::exists(root + path, error);
}

// Only the last path component is returned, so a driver link ending in ".../drivers/ahci" gives
// "ahci". The result is empty when the path is not a link or cannot be read.
std::string LinkTarget(const std::string& root, const std::string& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(root + path, error);
  return error ? std::string() : target.filename().string();
}

// strtoull stops at the first character that is not a digit, so "2097148 kB" gives 2097148. Text
// with no digits gives 0. Base 16 also accepts a leading "0x", so "0x8086" parses to 0x8086.
std::uint64_t ToNumber(const std::string& text, int base = 10) {
  if (text.empty()) return 0;
  return std::strtoull(text.c_str(), nullptr, base);
}

// Values are cleaned here, but keys are not; FormatRecord cleans the keys when it prints them.
void Add(RecordSection& section, std::string key, const std::string& value) {
  section.lines.emplace_back(std::move(key), CleanText(value, kRecordWidth));
}

// An unreadable or empty source adds no line at all, rather than a line with a blank value.
void AddIfPresent(RecordSection& section, std::string key, const std::string& value) {
  if (!value.empty()) Add(section, std::move(key), value);
}

// The record's titles, labels and fixed values in the language of the run.
struct Words {
  Language language;
  // Plain lookup, used for titles, labels and fixed values.
  std::string operator()(TextId id) const { return std::string(LookUpText(id, language)); }
  // Fills the single argument into the text, for per-device labels such as a drive or interface
  // name.
  std::string operator()(TextId id, std::string_view argument) const {
    return FormatText(id, language, {argument});
  }
};

}  // namespace

// Rounds to the nearest unit, half up. For example, 500107862016 bytes gives
// (500107862016+500000000)/1e9 = 500 GB. 999999999 bytes stays below the GB threshold and becomes
// (999999999+500000)/1e6 = "1000 MB". Anything under 500000 bytes shows as "0 MB".
std::string SizeText(std::uint64_t bytes) {
  char text[48];
  if (bytes >= 1000ull * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%llu GB",
                  static_cast<unsigned long long>((bytes + 500000000ull) / 1000000000ull));
  } else {
    std::snprintf(text, sizeof text, "%llu MB",
                  static_cast<unsigned long long>((bytes + 500000ull) / 1000000ull));
  }
  return text;
}

namespace {

// Identity files of /sys/class/dmi/id; serial numbers are readable only by root.
RecordSection DmiSection(const std::string& root, const Words& words, TextId title,
                         const std::vector<std::pair<TextId, const char*>>& keys) {
  RecordSection section{words(title), {}};
  const std::string dir = "/sys/class/dmi/id/";
  for (const auto& [key, file] : keys) {
    // A file that does not exist adds no line; only files that exist but cannot be opened are
    // marked.
    if (!Exists(root, dir + file)) continue;
    std::string value = ReadSmallFile(root, dir + file);
    // A second open shows whether the empty result came from a refused read. If the open fails,
    // the line says "not readable"; a file that is readable but empty still gets a line with an
    // empty value.
    std::ifstream probe(root + dir + file);
    Add(section, words(key), probe ? value : words(TextId::valueNotReadable));
  }
  // This guarantees a section with at least one line when none of the listed files exist.
  if (section.lines.empty()) {
    Add(section, words(TextId::labelIdentity), words(TextId::valueNotAvailable));
  }
  return section;
}

// /proc/cpuinfo holds one block per logical processor, so each "processor" key counts one.
// Distinct "physical id" values count packages. For every other key, only the first block's value
// is kept. For example, two packages of four logical processors each give logical=8 and two
// packages.
RecordSection ProcessorSection(const std::string& root, const Words& words, MachineInfo& info) {
  RecordSection section{words(TextId::sectionProcessors), {}};
  std::istringstream cpuinfo(ReadBinaryFile(root, "/proc/cpuinfo"));
  std::map<std::string, std::string> first;
  std::vector<std::string> packages;
  int logical = 0;
  std::string line;
  while (std::getline(cpuinfo, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (key == "processor") ++logical;
    if (key == "physical id" &&
        std::find(packages.begin(), packages.end(), value) == packages.end()) {
      packages.push_back(value);
    }
    // The first occurrence wins, so the reported values describe the first processor block.
    if (!first.count(key)) first[key] = value;
  }
  info.logicalProcessors = logical;
  // Falls back to a key named "Model". If both keys are missing the result is empty, and
  // AddIfPresent then writes no model line. Note that operator[] inserts empty entries for keys
  // that are absent, which is harmless here.
  info.cpuModel = first.count("model name") ? first["model name"] : first["Model"];
  AddIfPresent(section, words(TextId::labelModel), info.cpuModel);
  AddIfPresent(section, words(TextId::labelVendor), first["vendor_id"]);
  AddIfPresent(section, words(TextId::labelFamily), first["cpu family"]);
  AddIfPresent(section, words(TextId::labelModelNumber), first["model"]);
  AddIfPresent(section, words(TextId::labelStepping), first["stepping"]);
  AddIfPresent(section, words(TextId::labelMicrocode), first["microcode"]);
  // This line is written even when the count is 0, unlike the optional lines around it.
  Add(section, words(TextId::labelLogicalProcessors), std::to_string(logical));
  // The package line is written only when cpuinfo lists physical ids at all.
  if (!packages.empty())
    Add(section, words(TextId::labelPackages), std::to_string(packages.size()));
  AddIfPresent(section, words(TextId::labelCoresPerPackage), first["cpu cores"]);
  AddIfPresent(section, words(TextId::labelCacheSize), first["cache size"]);
  // The file gives cpu0's maximum in kHz, so 3600000 becomes "3600 MHz".
  const std::string maxKhz =
      ReadSmallFile(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  if (!maxKhz.empty()) {
    Add(section, words(TextId::labelMaximumClock),
        std::to_string(ToNumber(maxKhz) / 1000) + " MHz");
  }
  // Padding with spaces makes the search match whole words only: " fpu vmx sse " contains " vmx ",
  // but a flag such as "vmxe" would not match.
  const std::string flags = " " + first["flags"] + " ";
  if (flags.find(" vmx ") != std::string::npos || flags.find(" svm ") != std::string::npos) {
    // Only a "yes" line is ever written; without either flag the line is simply absent.
    Add(section, words(TextId::labelVirtualization), words(TextId::valueYes));
  }
  return section;
}

// Matches "key:" at the start of a line, so "MemTotal" cannot match a longer key that begins the
// same way. For example, "SwapTotal:     2097148 kB" yields 2097148. A missing key gives 0.
std::uint64_t MeminfoKb(const std::string& meminfo, const std::string& key) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) == 0) return ToNumber(Trim(line.substr(key.size() + 1)));
  }
  return 0;
}

RecordSection MemorySection(const std::string& root, const Words& words, MachineInfo& info) {
  RecordSection section{words(TextId::sectionMemory), {}};
  const std::string meminfo = ReadBinaryFile(root, "/proc/meminfo");
  // This is kept in kB for callers; the record line below shows it in MB.
  info.memoryTotalKb = MeminfoKb(meminfo, "MemTotal");
  // Whole megabytes: the kernel's own reservations move MemTotal by a few kilobytes.
  Add(section, words(TextId::labelTotal), std::to_string(info.memoryTotalKb / 1024) + " MB");
  // Truncated to MB, for example 2097148 kB / 1024 = 2047 MB. A missing SwapTotal prints "0 MB".
  Add(section, words(TextId::labelSwap),
      std::to_string(MeminfoKb(meminfo, "SwapTotal") / 1024) + " MB");
  return section;
}

// In SMBIOS the strings follow the formatted area of `formattedLength` bytes, each ending in NUL
// and numbered from 1; index 0 means "no string". For example, with the area followed by "DIMM
// A\0Maker\0\0", index 2 gives "Maker". An empty string marks the end of the set, and running into
// it gives an empty result.
std::string DmiString(const std::string& raw, std::size_t formattedLength, unsigned index) {
  if (index == 0) return {};
  std::size_t at = formattedLength;
  for (unsigned n = 1; at < raw.size(); ++n) {
    const std::size_t end = raw.find('\0', at);
    if (end == std::string::npos || end == at) return {};
    if (n == index) return Trim(raw.substr(at, end - at));
    at = end + 1;
  }
  return {};
}

// An offset past the end reads as 0, so short records behave as if their missing fields were zero.
unsigned Byte(const std::string& raw, std::size_t at) {
  return at < raw.size() ? static_cast<unsigned char>(raw[at]) : 0;
}
// Little-endian: bytes 0x00 then 0x20 give 0x2000, which is 8192.
unsigned Word(const std::string& raw, std::size_t at) {
  return Byte(raw, at) | Byte(raw, at + 1) << 8;
}

// Memory device records (structure type 17) of the firmware tables; readable by root only.
RecordSection ModuleSection(const std::string& root, const Words& words) {
  // Entries are named "<type>-<instance>", and only those starting "17-" are read. The offsets
  // used below are the SMBIOS memory device fields: size at 0x0C, locator string at 0x10, speed at
  // 0x15, manufacturer string at 0x17, part number string at 0x1A, and extended size at 0x1C.
  RecordSection section{words(TextId::sectionModules), {}};
  bool readable = false;
  for (const std::string& entry : ListDirectory(root, "/sys/firmware/dmi/entries")) {
    if (entry.rfind("17-", 0) != 0) continue;
    const std::string raw = ReadBinaryFile(root, "/sys/firmware/dmi/entries/" + entry + "/raw");
    // A read that is refused or short gives fewer than 0x15 bytes. Such a record is skipped and
    // does not count as readable.
    if (raw.size() < 0x15) continue;
    readable = true;
    const std::size_t length = Byte(raw, 1);
    std::string slot = DmiString(raw, length, Byte(raw, 0x10));
    // Without a locator string, the slot is named after the instance part of the entry, so "17-3"
    // gives "3".
    if (slot.empty()) slot = words(TextId::labelSlot, entry.substr(3));
    const unsigned size = Word(raw, 0x0C);
    if (size == 0) {
      Add(section, slot, words(TextId::valueEmptySlot));
      continue;
    }
    // If bit 15 of the size is set, the value is in kB and is converted to MB. The value 0x7FFF
    // means the real size is in the 32-bit field at 0x1C, in MB; for example, bytes 00 80 00 00
    // there give 32768 MB. That field is read only when the structure is long enough to hold it.
    std::uint64_t megabytes = size & 0x7FFF;
    if (size == 0x7FFF && length >= 0x20) {
      megabytes = Byte(raw, 0x1C) | Byte(raw, 0x1D) << 8 | Byte(raw, 0x1E) << 16 |
                  static_cast<std::uint64_t>(Byte(raw, 0x1F)) << 24;
    } else if (size & 0x8000) {
      megabytes /= 1024;
    }
    // 0xFFFF has bit 15 set, so a size is computed for it above, but this line replaces it with
    // "unknown size".
    std::string value =
        size == 0xFFFF ? words(TextId::valueUnknownSize) : std::to_string(megabytes) + " MB";
    if (length > 0x16 && Word(raw, 0x15) != 0)
      value += ", " + std::to_string(Word(raw, 0x15)) + " MT/s";
    const std::string maker = length > 0x17 ? DmiString(raw, length, Byte(raw, 0x17)) : "";
    const std::string part = length > 0x1A ? DmiString(raw, length, Byte(raw, 0x1A)) : "";
    if (!maker.empty()) value += ", " + maker;
    if (!part.empty()) value += ", " + part;
    Add(section, slot, value);
  }
  // If no type-17 record was long enough, one line marks the module details as not readable, for
  // example when the entries could not be read.
  if (!readable) Add(section, words(TextId::labelModuleDetails), words(TextId::valueNotReadable));
  return section;
}

// Block devices that never answer health queries: their "drive" is a file or volume of a host.
bool VirtualBlockDevice(const std::string& root, const std::string& name) {
  // A name prefix of "vd" or "xvd", or a driver link named virtio_blk or vbd, counts as virtual.
  const std::string driver = LinkTarget(root, "/sys/block/" + name + "/device/driver");
  return name.rfind("vd", 0) == 0 || name.rfind("xvd", 0) == 0 || driver == "virtio_blk" ||
         driver == "vbd";
}

// Each /sys/block entry that has a device link adds one DiskInfo to `info` and six or more record
// lines labelled with the device name.
RecordSection StorageSection(const std::string& root, const Words& words,
                             const std::map<HardwareId, HardwareName>& names, MachineInfo& info) {
  RecordSection section{words(TextId::sectionStorage), {}};
  for (const std::string& name : ListDirectory(root, "/sys/block")) {
    const std::string dir = "/sys/block/" + name;
    // Only devices backed by hardware: loop, RAM and mapper devices have no device link.
    if (!Exists(root, dir + "/device")) continue;
    DiskInfo disk;
    disk.name = name;
    disk.model = CleanText(ReadSmallFile(root, dir + "/device/model"), 60);
    std::string vendor = CleanText(ReadSmallFile(root, dir + "/device/vendor"), 30);
    // A vendor given only as a bus number is dropped, so it is never prefixed to the model.
    if (vendor.rfind("0x", 0) == 0) vendor.clear();  // a bus vendor number, not a maker's name
    if (disk.model.empty()) {
      // A virtual or bridged drive names no model of its own; the hardware it lies on does.
      if (const auto hardware = HardwareOf(root, dir + "/device")) {
        disk.model = CleanText(NamedHardware(names, *hardware), 80);
      }
    }
    disk.sizeBytes = ToNumber(ReadSmallFile(root, dir + "/size")) * 512;
    disk.rotational = ReadSmallFile(root, dir + "/queue/rotational") == "1";
    disk.removable = ReadSmallFile(root, dir + "/removable") == "1";
    // An "sr" name or a SCSI peripheral type of 5 marks an optical drive, and an optical drive is
    // always treated as removable.
    disk.optical = name.rfind("sr", 0) == 0 || ReadSmallFile(root, dir + "/device/type") == "5";
    if (disk.optical) disk.removable = true;
    disk.healthInterface = !VirtualBlockDevice(root, name);
    // The disk is pushed before the vendor prefix below, so DiskInfo.model never carries the
    // vendor name; only the record line does.
    info.disks.push_back(disk);
    // The vendor is prefixed only when the model does not already start with it, which avoids a
    // repeated vendor name.
    if (!vendor.empty() && disk.model.rfind(vendor, 0) != 0) {
      disk.model = CleanText(vendor + " " + disk.model, 60);
    }
    Add(section, words(TextId::labelDriveModel, name),
        disk.model.empty() ? words(TextId::valueUnknown) : disk.model);
    Add(section, words(TextId::labelDriveSize, name),
        disk.sizeBytes ? SizeText(disk.sizeBytes) : words(TextId::valueNoMedium));
    Add(section, words(TextId::labelDriveType, name),
        words(disk.optical      ? TextId::valueOptical
              : disk.rotational ? TextId::valueRotational
                                : TextId::valueSolidState));
    Add(section, words(TextId::labelDriveRemovable, name),
        words(disk.removable ? TextId::valueYes : TextId::valueNo));
    // Both revision files are tried, and each one that is present adds its own firmware line.
    AddIfPresent(section, words(TextId::labelDriveFirmware, name),
                 ReadSmallFile(root, dir + "/device/rev"));
    AddIfPresent(section, words(TextId::labelDriveFirmware, name),
                 ReadSmallFile(root, dir + "/device/firmware_rev"));
    AddIfPresent(section, words(TextId::labelDriveSerial, name),
                 ReadSmallFile(root, dir + "/device/serial"));
  }
  // The section is never left empty.
  if (section.lines.empty())
    Add(section, words(TextId::labelDrives), words(TextId::valueNoneFound));
  return section;
}

// The first match in table order wins, so each specific subclass entry must stay ahead of the -1
// catch-all for its base class. For example, base 0x01 with subclass 0x08 gives "NVMe controller".
// These names are not translated through Words.
const char* PciClassName(unsigned baseClass, unsigned subClass) {
  struct ClassName {
    unsigned base;
    int sub;  // -1: any
    const char* name;
  };
  static constexpr ClassName kNames[] = {
      {0x01, 0x06, "SATA controller"},
      {0x01, 0x08, "NVMe controller"},
      {0x01, -1, "Storage controller"},
      {0x02, 0x00, "Ethernet controller"},
      {0x02, 0x80, "Wireless controller"},
      {0x02, -1, "Network controller"},
      {0x03, -1, "Display controller"},
      {0x04, 0x03, "Audio device"},
      {0x04, -1, "Multimedia controller"},
      {0x05, -1, "Memory controller"},
      {0x06, 0x00, "Host bridge"},
      {0x06, 0x01, "ISA bridge"},
      {0x06, 0x04, "PCI bridge"},
      {0x06, -1, "Bridge"},
      {0x07, -1, "Communication controller"},
      {0x08, -1, "System peripheral"},
      {0x09, -1, "Input device controller"},
      {0x0C, 0x03, "USB controller"},
      {0x0C, 0x05, "SMBus controller"},
      {0x0C, -1, "Serial bus controller"},
      {0x0D, -1, "Wireless controller"},
      {0x10, -1, "Encryption controller"},
      {0x11, -1, "Signal processing controller"},
  };
  for (const ClassName& entry : kNames) {
    if (entry.base == baseClass &&
        (entry.sub < 0 || static_cast<unsigned>(entry.sub) == subClass)) {
      return entry.name;
    }
  }
  return "Other device";
}

// "0x8086" becomes "8086"; text without the prefix is returned unchanged.
std::string StripHexPrefix(const std::string& id) {
  return id.rfind("0x", 0) == 0 ? id.substr(2) : id;
}

// Both ids must be readable, otherwise there is no id to look up; both are parsed as hexadecimal.
std::optional<HardwareId> PciIds(const std::string& root, const std::string& dir) {
  const std::string vendor = ReadSmallFile(root, dir + "/vendor");
  const std::string device = ReadSmallFile(root, dir + "/device");
  if (vendor.empty() || device.empty()) return std::nullopt;
  return HardwareId{DeviceBus::pci, static_cast<unsigned>(ToNumber(vendor, 16)),
                    static_cast<unsigned>(ToNumber(device, 16))};
}

// Each function's line is keyed by its PCI address, and the value reads class name, then device
// name or raw ids, then revision and driver.
RecordSection PciSection(const std::string& root, const Words& words,
                         const std::map<HardwareId, HardwareName>& names) {
  RecordSection section{words(TextId::sectionPci), {}};
  const std::string base = "/sys/bus/pci/devices/";
  for (const std::string& address : ListDirectory(root, base)) {
    const std::string dir = base + address;
    const unsigned pciClass =
        static_cast<unsigned>(ToNumber(ReadSmallFile(root, dir + "/class"), 16));
    // The class file holds base, subclass and programming interface, for example "0x010802": the
    // base is 0x01 and the subclass is 0x08, while the low byte is ignored. A missing class file
    // parses as 0 and gives "Other device".
    std::string value = PciClassName(pciClass >> 16, (pciClass >> 8) & 0xFF);
    const auto ids = PciIds(root, dir);
    const std::string named = ids ? NamedHardware(names, *ids) : std::string();
    if (!named.empty()) {
      value += ", " + named;
    } else {
      // When the database has no name, the raw ids are shown, for example "8086:1234".
      value += ", " + StripHexPrefix(ReadSmallFile(root, dir + "/vendor")) + ":" +
               StripHexPrefix(ReadSmallFile(root, dir + "/device"));
    }
    const std::string revision = ReadSmallFile(root, dir + "/revision");
    // A revision of "0x03" is shown as " rev 03".
    if (!revision.empty()) value += " rev " + StripHexPrefix(revision);
    const std::string driver = LinkTarget(root, dir + "/driver");
    if (!driver.empty()) value += ", driver " + driver;
    Add(section, address, value);
  }
  if (section.lines.empty())
    Add(section, words(TextId::labelDevices), words(TextId::valueNoneFound));
  return section;
}

// Each interface that passes the filters is pushed into info.networks and adds driver, address,
// speed and link lines. Interfaces that are skipped appear in neither place.
RecordSection NetworkSection(const std::string& root, const Words& words,
                             const std::map<HardwareId, HardwareName>& names, MachineInfo& info) {
  RecordSection section{words(TextId::sectionNetwork), {}};
  for (const std::string& name : ListDirectory(root, "/sys/class/net")) {
    const std::string dir = "/sys/class/net/" + name;
    if (ReadSmallFile(root, dir + "/type") == "772") continue;  // the loopback interface
    // Interface names travel in section names of the exchange files: keep only plain ones.
    if (name.empty() || name != CleanText(name, 15) ||
        name.find_first_of(",:[]= ") != std::string::npos) {
      continue;
    }
    NetInfo net;
    net.name = name;
    // An interface counts as physical when it has a device link; only physical interfaces get a
    // hardware name.
    net.physical = Exists(root, dir + "/device");
    net.driver = LinkTarget(root, dir + "/device/driver");
    net.mac = ReadSmallFile(root, dir + "/address");
    if (net.physical) {
      if (const auto hardware = HardwareOf(root, dir + "/device")) {
        net.hardwareName = CleanText(NamedHardware(names, *hardware), 100);
      }
    }
    info.networks.push_back(net);
    // An interface with no driver link is reported as virtual.
    Add(section, words(TextId::labelInterfaceDriver, name),
        net.driver.empty() ? words(TextId::valueVirtual) : net.driver);
    AddIfPresent(section, words(TextId::labelInterfaceMac, name), net.mac);
    const std::string speed = ReadSmallFile(root, dir + "/speed");
    // A speed that is unreadable or negative gives no line.
    if (!speed.empty() && speed[0] != '-') {
      Add(section, words(TextId::labelInterfaceSpeed, name), speed + " Mbit/s");
    }
    const std::string carrier = ReadSmallFile(root, dir + "/carrier");
    // Only a carrier of exactly "1" reads as up; an unreadable carrier file reads as down.
    Add(section, words(TextId::labelInterfaceLink, name),
        words(carrier == "1" ? TextId::valueUp : TextId::valueDown));
  }
  if (section.lines.empty()) {
    Add(section, words(TextId::labelInterfaces), words(TextId::valueNoneFound));
  }
  return section;
}

// An empty product id parses as 0; only a missing vendor id rejects the entry.
std::optional<HardwareId> UsbIds(const std::string& root, const std::string& dir) {
  const std::string vendor = ReadSmallFile(root, dir + "/idVendor");
  const std::string product = ReadSmallFile(root, dir + "/idProduct");
  if (vendor.empty()) return std::nullopt;  // interfaces, not devices
  return HardwareId{DeviceBus::usb, static_cast<unsigned>(ToNumber(vendor, 16)),
                    static_cast<unsigned>(ToNumber(product, 16))};
}

// Each USB device (an entry that has idVendor) adds one line keyed by its sysfs name.
RecordSection UsbSection(const std::string& root, const Words& words,
                         const std::map<HardwareId, HardwareName>& names) {
  RecordSection section{words(TextId::sectionUsb), {}};
  const std::string base = "/sys/bus/usb/devices/";
  for (const std::string& name : ListDirectory(root, base)) {
    const std::string dir = base + name;
    const auto ids = UsbIds(root, dir);
    if (!ids) continue;
    // The database's names where it knows the device, else what the device says of itself.
    const auto known = names.find(*ids);
    std::string value;
    if (known != names.end() && !known->second.device.empty()) {
      value = NamedHardware(names, *ids);
    } else {
      // The fallback shows the ids as the files give them, for example "046d:c52b", followed by
      // the device's own manufacturer and product strings when it supplies them.
      value =
          ReadSmallFile(root, dir + "/idVendor") + ":" + ReadSmallFile(root, dir + "/idProduct");
      const std::string maker = ReadSmallFile(root, dir + "/manufacturer");
      const std::string product = ReadSmallFile(root, dir + "/product");
      if (!maker.empty()) value += ", " + maker;
      if (!product.empty()) value += ", " + product;
    }
    Add(section, name, value);
  }
  if (section.lines.empty())
    Add(section, words(TextId::labelDevices), words(TextId::valueNoneFound));
  return section;
}

// The ids of every PCI function and USB device, to look their names up in one pass over each
// database.
std::vector<HardwareId> HardwareIds(const std::string& root) {
  // The same PciIds and UsbIds filters as in PciSection and UsbSection are used, so every id those
  // sections later look up is in this list. Duplicate ids stay in the list.
  std::vector<HardwareId> ids;
  for (const std::string& address : ListDirectory(root, "/sys/bus/pci/devices/")) {
    if (const auto id = PciIds(root, "/sys/bus/pci/devices/" + address)) ids.push_back(*id);
  }
  for (const std::string& name : ListDirectory(root, "/sys/bus/usb/devices/")) {
    if (const auto id = UsbIds(root, "/sys/bus/usb/devices/" + name)) ids.push_back(*id);
  }
  return ids;
}

RecordSection SystemSoftwareSection(const std::string& root, const Words& words) {
  RecordSection section{words(TextId::sectionOperatingSystem), {}};
  // /usr/lib/os-release is read only when /etc/os-release is empty or unreadable.
  std::string osRelease = ReadBinaryFile(root, "/etc/os-release");
  if (osRelease.empty()) osRelease = ReadBinaryFile(root, "/usr/lib/os-release");
  std::istringstream lines(osRelease);
  std::string line;
  while (std::getline(lines, line)) {
    // The value is taken verbatim after the 12 characters of "PRETTY_NAME=", so any surrounding
    // quotes stay in the record. Each matching line adds a line.
    if (line.rfind("PRETTY_NAME=", 0) == 0) Add(section, words(TextId::labelName), line.substr(12));
  }
  AddIfPresent(section, words(TextId::labelKernel),
               ReadSmallFile(root, "/proc/sys/kernel/osrelease"));
  AddIfPresent(section, words(TextId::labelKernelBuild),
               ReadSmallFile(root, "/proc/sys/kernel/version"));
  struct utsname names {};
  // uname describes the running machine rather than the tree under `root`, so the architecture is
  // reported only when `root` is empty.
  if (root.empty() && ::uname(&names) == 0) {
    Add(section, words(TextId::labelArchitecture), names.machine);
  }
  AddIfPresent(section, words(TextId::labelHostName),
               ReadSmallFile(root, "/proc/sys/kernel/hostname"));
  return section;
}

}  // namespace

// Reading up to a NUL takes the whole content of an ordinary text file. The content is capped at
// 4096 characters before trimming.
std::string ReadSmallFile(const std::string& root, const std::string& path) {
  std::ifstream in(root + path);
  if (!in) return {};
  std::string text;
  std::getline(in, text, '\0');
  if (text.size() > 4096) text.resize(4096);
  return Trim(text);
}

// Hardware names are looked up first, once for every id, and shared by the storage, PCI, network
// and USB sections. The order of the pushes below is the order of the record. The processor,
// memory, storage and network sections also fill the matching fields of `info`.
MachineInfo InspectMachine(const std::string& root, Language language) {
  MachineInfo info;
  const Words words{language};
  const std::map<HardwareId, HardwareName> names = LookUpHardwareNames(root, HardwareIds(root));
  info.record.push_back(DmiSection(root, words, TextId::sectionSystem,
                                   {{TextId::labelManufacturer, "sys_vendor"},
                                    {TextId::labelProduct, "product_name"},
                                    {TextId::labelVersion, "product_version"},
                                    {TextId::labelSerialNumber, "product_serial"},
                                    {TextId::labelChassisType, "chassis_type"}}));
  info.record.push_back(DmiSection(root, words, TextId::sectionFirmware,
                                   {{TextId::labelVendor, "bios_vendor"},
                                    {TextId::labelVersion, "bios_version"},
                                    {TextId::labelDate, "bios_date"},
                                    {TextId::labelRelease, "bios_release"}}));
  info.record.push_back(DmiSection(root, words, TextId::sectionBoard,
                                   {{TextId::labelManufacturer, "board_vendor"},
                                    {TextId::labelProduct, "board_name"},
                                    {TextId::labelVersion, "board_version"},
                                    {TextId::labelSerialNumber, "board_serial"}}));
  info.record.push_back(ProcessorSection(root, words, info));
  info.record.push_back(MemorySection(root, words, info));
  info.record.push_back(ModuleSection(root, words));
  info.record.push_back(StorageSection(root, words, names, info));
  info.record.push_back(PciSection(root, words, names));
  info.record.push_back(NetworkSection(root, words, names, info));
  info.record.push_back(UsbSection(root, words, names));
  info.record.push_back(SystemSoftwareSection(root, words));
  info.record.push_back(HardwareErrorSection(ReadHardwareErrors(root), language));
  return info;
}

// Each key is cleaned to 60 characters, and each "Key: value" line is then limited to kRecordWidth
// bytes.
std::string FormatRecord(const std::vector<RecordSection>& sections) {
  static const std::string kSeparator(46, '_');
  std::string text;
  for (const RecordSection& section : sections) {
    text += section.title + "\n" + kSeparator + "\n";
    for (const auto& [key, value] : section.lines) {
      std::string line = CleanText(key, 60) + ": " + value;
      // Bytes of the form 10xxxxxx continue a UTF-8 character. If byte 150 continues a character
      // that begins at byte 149, the cut moves to 149, and the whole character is dropped.
      if (line.size() > kRecordWidth) {
        // Cut before the character the width falls in, never inside it.
        std::size_t cut = kRecordWidth;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
      }
      text += line + "\n";
    }
    text += "\n";
  }
  return text;
}

}  // namespace diag::program
