// Machine readers: what the running system is made of, read from /sys, /proc and /etc without
// special tools, as configuration-record sections and as the list of testable devices.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "diagprogram/messages.h"

namespace diag::program {

// One section of the configuration record: a title and its "Key: value" lines, in a stable order.
struct RecordSection {
  std::string title;
  std::vector<std::pair<std::string, std::string>> lines;
};

struct DiskInfo {
  std::string name;   // the block device name, "sda"
  std::string model;  // the drive's own model, else the name of the hardware it lies on
  std::uint64_t sizeBytes = 0;
  bool rotational = false;
  bool removable = false;
  bool optical = false;
  // The drive can answer health queries: not a virtual block device (virtio, Xen), which has
  // none.
  bool healthInterface = true;
};

struct NetInfo {
  std::string name;
  std::string driver;
  std::string hardwareName;  // from the hwdata database; empty without it
  std::string mac;
  bool physical = false;
};

struct MachineInfo {
  std::vector<RecordSection> record;
  std::string cpuModel;
  int logicalProcessors = 0;
  std::uint64_t memoryTotalKb = 0;
  std::vector<DiskInfo> disks;
  std::vector<NetInfo> networks;
};

// Reads the machine. `root` prefixes every absolute path read ("" for the real machine; tests
// point it at a fabricated tree). Never fails: what cannot be read is left out or marked. The
// record's titles, labels and fixed values are in `language`.
MachineInfo InspectMachine(const std::string& root = std::string(),
                           Language language = Language::english);

// Reads one small text file below `root`, trimmed of trailing blanks and line ends; empty when
// unreadable.
std::string ReadSmallFile(const std::string& root, const std::string& path);

// A size in decimal units as drive makers state it: "500 GB", "64 MB".
std::string SizeText(std::uint64_t bytes);

// The record as text: per section the title, a line of 46 underscores, the "Key: value" lines
// and a blank line. Lines are clipped to the width the comparison pages show.
std::string FormatRecord(const std::vector<RecordSection>& sections);

}  // namespace diag::program
