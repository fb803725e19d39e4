// The kernel's hardware error records: corrected and uncorrected counts of the memory
// controllers and DIMMs (EDAC), the PCIe error counters of each device (AER), and the
// machine-check events the kernel kept (its log and the persistent store). They become a stable
// section of the configuration record, and the Hardware Error Log Check compares them with the
// baseline record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagprogram/machine.h"
#include "diagprogram/messages.h"

namespace diag::program {

struct ErrorCounts {
  std::uint64_t corrected = 0;
  std::uint64_t uncorrected = 0;
  bool operator==(const ErrorCounts&) const = default;
};

// Which part of the machine a counter speaks for: the memory test looks at the memory
// controllers, the processor test at machine checks and the PCIe links the processor drives.
enum class ErrorScope { memory, processor };

struct ErrorCounter {
  std::string key;    // the record's key: "EDAC mc0", "EDAC mc0 dimm1", "AER 0000:00:1c.0", "MCE"
  std::string label;  // what the kernel calls the part ("DIMM_A1", "Skylake Socket#0 IMC#0")
  ErrorScope scope = ErrorScope::memory;
  ErrorCounts counts;
};

struct HardwareErrors {
  bool edacReported = false;           // the kernel has memory controllers with EDAC counters
  bool aerReported = false;            // some PCIe device has AER counters
  bool machineChecksReported = false;  // the kernel handles machine checks
  std::vector<ErrorCounter> counters;  // in a stable order
};

// Reads root + /sys/devices/system/edac, the aer_dev_* files of root + /sys/bus/pci/devices,
// and for machine checks root + /sys/devices/system/machinecheck (whether the kernel handles
// them), the kernel log root + /dev/kmsg and the records of root + /sys/fs/pstore.
HardwareErrors ReadHardwareErrors(const std::string& root);

// Machine-check events in kernel log text (lines as /dev/kmsg gives them, or plain lines): each
// "Bank N: <status>" report counts as uncorrected when the status has its UC bit, else as
// corrected; each "Machine check events logged" notice counts as one corrected event.
ErrorCounts CountMachineChecks(std::string_view log);

// The record section "Hardware Errors": one line per counter; a source the machine does not
// report says so.
RecordSection HardwareErrorSection(const HardwareErrors& errors, Language language);

// The counts per key of the "Hardware Errors" section of a record text, whatever the language
// the record was written in. None when the record has no such section.
std::optional<std::map<std::string, ErrorCounts>> BaselineErrorCounts(std::string_view record);

struct ErrorCheck {
  std::vector<std::string> failures;  // one text per counter that fails
  std::uint64_t corrected = 0;        // corrected errors of the scope now
  bool anyReported = false;           // the scope has a source at all
};

// Fails every counter of `scope` with an uncorrected error, and every one whose corrected count
// has risen above the baseline's (a counter the baseline lacks starts from 0; a count below the
// baseline's is a counter reset by a restart, not a rise). Without a baseline only uncorrected
// errors fail. The failure texts are in `language`.
ErrorCheck CheckHardwareErrors(const HardwareErrors& now,
                               const std::optional<std::map<std::string, ErrorCounts>>& baseline,
                               ErrorScope scope, Language language);

}  // namespace diag::program
