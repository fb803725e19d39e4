// Machine readers: firmware, processors, memory, storage, PCI, network, USB and the system.
#include "diagprogram/machine.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "diagprogram/messages.h"

namespace diag::program {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordWidth = 150;  // the comparison pages clip rows at 158 columns

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

std::string ReadBinaryFile(const std::string& root, const std::string& path) {
  std::ifstream in(root + path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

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

bool Exists(const std::string& root, const std::string& path) {
  std::error_code error;
  return fs::exists(root + path, error);
}

std::string LinkTarget(const std::string& root, const std::string& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(root + path, error);
  return error ? std::string() : target.filename().string();
}

std::uint64_t ToNumber(const std::string& text, int base = 10) {
  if (text.empty()) return 0;
  return std::strtoull(text.c_str(), nullptr, base);
}

void Add(RecordSection& section, std::string key, const std::string& value) {
  section.lines.emplace_back(std::move(key), CleanText(value, kRecordWidth));
}

void AddIfPresent(RecordSection& section, std::string key, const std::string& value) {
  if (!value.empty()) Add(section, std::move(key), value);
}

}  // namespace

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
RecordSection DmiSection(const std::string& root, std::string title,
                         const std::vector<std::pair<const char*, const char*>>& keys) {
  RecordSection section{std::move(title), {}};
  const std::string dir = "/sys/class/dmi/id/";
  for (const auto& [key, file] : keys) {
    if (!Exists(root, dir + file)) continue;
    std::string value = ReadSmallFile(root, dir + file);
    std::ifstream probe(root + dir + file);
    Add(section, key, probe ? value : std::string("(not readable)"));
  }
  if (section.lines.empty()) Add(section, "Identity", "(not available)");
  return section;
}

RecordSection ProcessorSection(const std::string& root, MachineInfo& info) {
  RecordSection section{"Processors", {}};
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
    if (!first.count(key)) first[key] = value;
  }
  info.logicalProcessors = logical;
  info.cpuModel = first.count("model name") ? first["model name"] : first["Model"];
  AddIfPresent(section, "Model", info.cpuModel);
  AddIfPresent(section, "Vendor", first["vendor_id"]);
  AddIfPresent(section, "Family", first["cpu family"]);
  AddIfPresent(section, "Model Number", first["model"]);
  AddIfPresent(section, "Stepping", first["stepping"]);
  AddIfPresent(section, "Microcode", first["microcode"]);
  Add(section, "Logical Processors", std::to_string(logical));
  if (!packages.empty()) Add(section, "Packages", std::to_string(packages.size()));
  AddIfPresent(section, "Cores per Package", first["cpu cores"]);
  AddIfPresent(section, "Cache Size", first["cache size"]);
  const std::string maxKhz =
      ReadSmallFile(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  if (!maxKhz.empty())
    Add(section, "Maximum Clock", std::to_string(ToNumber(maxKhz) / 1000) + " MHz");
  const std::string flags = " " + first["flags"] + " ";
  if (flags.find(" vmx ") != std::string::npos || flags.find(" svm ") != std::string::npos) {
    Add(section, "Virtualization", "Yes");
  }
  return section;
}

std::uint64_t MeminfoKb(const std::string& meminfo, const std::string& key) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) == 0) return ToNumber(Trim(line.substr(key.size() + 1)));
  }
  return 0;
}

RecordSection MemorySection(const std::string& root, MachineInfo& info) {
  RecordSection section{"Memory", {}};
  const std::string meminfo = ReadBinaryFile(root, "/proc/meminfo");
  info.memoryTotalKb = MeminfoKb(meminfo, "MemTotal");
  // Whole megabytes: the kernel's own reservations move MemTotal by a few kilobytes.
  Add(section, "Total", std::to_string(info.memoryTotalKb / 1024) + " MB");
  Add(section, "Swap", std::to_string(MeminfoKb(meminfo, "SwapTotal") / 1024) + " MB");
  return section;
}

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

unsigned Byte(const std::string& raw, std::size_t at) {
  return at < raw.size() ? static_cast<unsigned char>(raw[at]) : 0;
}
unsigned Word(const std::string& raw, std::size_t at) {
  return Byte(raw, at) | Byte(raw, at + 1) << 8;
}

// Memory device records (structure type 17) of the firmware tables; readable by root only.
RecordSection ModuleSection(const std::string& root) {
  RecordSection section{"Memory Modules", {}};
  bool readable = false;
  for (const std::string& entry : ListDirectory(root, "/sys/firmware/dmi/entries")) {
    if (entry.rfind("17-", 0) != 0) continue;
    const std::string raw = ReadBinaryFile(root, "/sys/firmware/dmi/entries/" + entry + "/raw");
    if (raw.size() < 0x15) continue;
    readable = true;
    const std::size_t length = Byte(raw, 1);
    std::string slot = DmiString(raw, length, Byte(raw, 0x10));
    if (slot.empty()) slot = "Slot " + entry.substr(3);
    const unsigned size = Word(raw, 0x0C);
    if (size == 0) {
      Add(section, slot, "empty");
      continue;
    }
    std::uint64_t megabytes = size & 0x7FFF;
    if (size == 0x7FFF && length >= 0x20) {
      megabytes = Byte(raw, 0x1C) | Byte(raw, 0x1D) << 8 | Byte(raw, 0x1E) << 16 |
                  static_cast<std::uint64_t>(Byte(raw, 0x1F)) << 24;
    } else if (size & 0x8000) {
      megabytes /= 1024;
    }
    std::string value =
        size == 0xFFFF ? std::string("unknown size") : std::to_string(megabytes) + " MB";
    if (length > 0x16 && Word(raw, 0x15) != 0)
      value += ", " + std::to_string(Word(raw, 0x15)) + " MT/s";
    const std::string maker = length > 0x17 ? DmiString(raw, length, Byte(raw, 0x17)) : "";
    const std::string part = length > 0x1A ? DmiString(raw, length, Byte(raw, 0x1A)) : "";
    if (!maker.empty()) value += ", " + maker;
    if (!part.empty()) value += ", " + part;
    Add(section, slot, value);
  }
  if (!readable) Add(section, "Module Details", "(not readable)");
  return section;
}

RecordSection StorageSection(const std::string& root, MachineInfo& info) {
  RecordSection section{"Storage", {}};
  for (const std::string& name : ListDirectory(root, "/sys/block")) {
    const std::string dir = "/sys/block/" + name;
    // Only devices backed by hardware: loop, RAM and mapper devices have no device link.
    if (!Exists(root, dir + "/device")) continue;
    DiskInfo disk;
    disk.name = name;
    disk.model = CleanText(ReadSmallFile(root, dir + "/device/model"), 60);
    std::string vendor = CleanText(ReadSmallFile(root, dir + "/device/vendor"), 30);
    if (vendor.rfind("0x", 0) == 0) vendor.clear();  // a bus vendor number, not a maker's name
    disk.sizeBytes = ToNumber(ReadSmallFile(root, dir + "/size")) * 512;
    disk.rotational = ReadSmallFile(root, dir + "/queue/rotational") == "1";
    disk.removable = ReadSmallFile(root, dir + "/removable") == "1";
    disk.optical = name.rfind("sr", 0) == 0 || ReadSmallFile(root, dir + "/device/type") == "5";
    if (disk.optical) disk.removable = true;
    info.disks.push_back(disk);
    if (!vendor.empty() && disk.model.rfind(vendor, 0) != 0) {
      disk.model = CleanText(vendor + " " + disk.model, 60);
    }
    Add(section, name + " Model", disk.model.empty() ? std::string("(unknown)") : disk.model);
    Add(section, name + " Size", disk.sizeBytes ? SizeText(disk.sizeBytes) : "no medium");
    Add(section, name + " Type",
        disk.optical      ? "Optical"
        : disk.rotational ? "Rotational"
                          : "Solid state");
    Add(section, name + " Removable", disk.removable ? "Yes" : "No");
    AddIfPresent(section, name + " Firmware", ReadSmallFile(root, dir + "/device/rev"));
    AddIfPresent(section, name + " Firmware", ReadSmallFile(root, dir + "/device/firmware_rev"));
    AddIfPresent(section, name + " Serial", ReadSmallFile(root, dir + "/device/serial"));
  }
  if (section.lines.empty()) Add(section, "Drives", "none found");
  return section;
}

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

RecordSection PciSection(const std::string& root) {
  RecordSection section{"PCI Devices", {}};
  const std::string base = "/sys/bus/pci/devices/";
  for (const std::string& address : ListDirectory(root, base)) {
    const std::string dir = base + address;
    const unsigned pciClass =
        static_cast<unsigned>(ToNumber(ReadSmallFile(root, dir + "/class"), 16));
    std::string value = PciClassName(pciClass >> 16, (pciClass >> 8) & 0xFF);
    const std::string vendor = ReadSmallFile(root, dir + "/vendor");
    const std::string device = ReadSmallFile(root, dir + "/device");
    auto strip = [](const std::string& id) { return id.rfind("0x", 0) == 0 ? id.substr(2) : id; };
    value += ", " + strip(vendor) + ":" + strip(device);
    const std::string revision = ReadSmallFile(root, dir + "/revision");
    if (!revision.empty()) value += " rev " + strip(revision);
    const std::string driver = LinkTarget(root, dir + "/driver");
    if (!driver.empty()) value += ", driver " + driver;
    Add(section, address, value);
  }
  if (section.lines.empty()) Add(section, "Devices", "none found");
  return section;
}

RecordSection NetworkSection(const std::string& root, MachineInfo& info) {
  RecordSection section{"Network", {}};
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
    net.physical = Exists(root, dir + "/device");
    net.driver = LinkTarget(root, dir + "/device/driver");
    net.mac = ReadSmallFile(root, dir + "/address");
    info.networks.push_back(net);
    Add(section, name + " Driver", net.driver.empty() ? std::string("(virtual)") : net.driver);
    AddIfPresent(section, name + " MAC", net.mac);
    const std::string speed = ReadSmallFile(root, dir + "/speed");
    if (!speed.empty() && speed[0] != '-') Add(section, name + " Speed", speed + " Mbit/s");
    const std::string carrier = ReadSmallFile(root, dir + "/carrier");
    Add(section, name + " Link", carrier == "1" ? "Up" : "Down");
  }
  if (section.lines.empty()) Add(section, "Interfaces", "none found");
  return section;
}

RecordSection UsbSection(const std::string& root) {
  RecordSection section{"USB Devices", {}};
  const std::string base = "/sys/bus/usb/devices/";
  for (const std::string& name : ListDirectory(root, base)) {
    const std::string dir = base + name;
    const std::string vendor = ReadSmallFile(root, dir + "/idVendor");
    if (vendor.empty()) continue;  // interfaces, not devices
    std::string value = vendor + ":" + ReadSmallFile(root, dir + "/idProduct");
    const std::string maker = ReadSmallFile(root, dir + "/manufacturer");
    const std::string product = ReadSmallFile(root, dir + "/product");
    if (!maker.empty()) value += ", " + maker;
    if (!product.empty()) value += ", " + product;
    Add(section, name, value);
  }
  if (section.lines.empty()) Add(section, "Devices", "none found");
  return section;
}

RecordSection SystemSoftwareSection(const std::string& root) {
  RecordSection section{"Operating System", {}};
  std::string osRelease = ReadBinaryFile(root, "/etc/os-release");
  if (osRelease.empty()) osRelease = ReadBinaryFile(root, "/usr/lib/os-release");
  std::istringstream lines(osRelease);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) Add(section, "Name", line.substr(12));
  }
  AddIfPresent(section, "Kernel", ReadSmallFile(root, "/proc/sys/kernel/osrelease"));
  AddIfPresent(section, "Kernel Build", ReadSmallFile(root, "/proc/sys/kernel/version"));
  struct utsname names {};
  if (root.empty() && ::uname(&names) == 0) Add(section, "Architecture", names.machine);
  AddIfPresent(section, "Host Name", ReadSmallFile(root, "/proc/sys/kernel/hostname"));
  return section;
}

}  // namespace

std::string ReadSmallFile(const std::string& root, const std::string& path) {
  std::ifstream in(root + path);
  if (!in) return {};
  std::string text;
  std::getline(in, text, '\0');
  if (text.size() > 4096) text.resize(4096);
  return Trim(text);
}

MachineInfo InspectMachine(const std::string& root) {
  MachineInfo info;
  info.record.push_back(DmiSection(root, "System",
                                   {{"Manufacturer", "sys_vendor"},
                                    {"Product", "product_name"},
                                    {"Version", "product_version"},
                                    {"Serial Number", "product_serial"},
                                    {"Chassis Type", "chassis_type"}}));
  info.record.push_back(DmiSection(root, "Firmware",
                                   {{"Vendor", "bios_vendor"},
                                    {"Version", "bios_version"},
                                    {"Date", "bios_date"},
                                    {"Release", "bios_release"}}));
  info.record.push_back(DmiSection(root, "Board",
                                   {{"Manufacturer", "board_vendor"},
                                    {"Product", "board_name"},
                                    {"Version", "board_version"},
                                    {"Serial Number", "board_serial"}}));
  info.record.push_back(ProcessorSection(root, info));
  info.record.push_back(MemorySection(root, info));
  info.record.push_back(ModuleSection(root));
  info.record.push_back(StorageSection(root, info));
  info.record.push_back(PciSection(root));
  info.record.push_back(NetworkSection(root, info));
  info.record.push_back(UsbSection(root));
  info.record.push_back(SystemSoftwareSection(root));
  return info;
}

std::string FormatRecord(const std::vector<RecordSection>& sections) {
  static const std::string kSeparator(46, '_');
  std::string text;
  for (const RecordSection& section : sections) {
    text += section.title + "\n" + kSeparator + "\n";
    for (const auto& [key, value] : section.lines) {
      std::string line = CleanText(key, 60) + ": " + value;
      if (line.size() > kRecordWidth) line.resize(kRecordWidth);
      text += line + "\n";
    }
    text += "\n";
  }
  return text;
}

}  // namespace diag::program
