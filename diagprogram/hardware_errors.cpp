// Hardware error counters from EDAC, PCIe AER and machine checks, and their check.
#include "diagprogram/hardware_errors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"

namespace diag::program {
namespace {

namespace fs = std::filesystem;

// The kernel log holds at most a few megabytes; a persistent-store record is a page or two.
// Anything larger than these bounds is read only up to them.
constexpr std::size_t kMaxKernelLogBytes = 32u << 20;
constexpr std::size_t kMaxStoreRecordBytes = 1u << 20;
// /dev/kmsg hands out one record per read and refuses a buffer too small for it.
constexpr std::size_t kKmsgReadBytes = 16384;
// Bit 61 of a machine-check bank status: the error was not corrected.
constexpr std::uint64_t kStatusUncorrected = std::uint64_t{1} << 61;

// Lists the names in a directory that start with prefix, where an empty prefix matches every name.
// A missing or unreadable directory ends the scan at the error and returns what was gathered so
// far, often nothing.
std::vector<std::string> SortedEntries(const std::string& path, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Numbered names in numeric order: mc2 before mc10.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Shorter names come first, then byte order among names of equal length. This gives numeric
    // order only for names that share the prefix and differ only in their digits.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// Reads at most limit bytes in binary mode; a missing file and an empty file both give an empty
// string.
std::string ReadText(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The buffer is sized up front and then cut back to the bytes actually read, as gcount reports
  // them.
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Takes the first whitespace-separated unsigned number; a missing file, or text that does not
// start with a number, gives no value.
std::optional<std::uint64_t> NumberFile(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// Reads up to 256 bytes and drops trailing newlines and spaces before CleanText, so "DIMM_A1\n"
// becomes "DIMM_A1".
std::string LabelFile(const std::string& path) {
  std::string text = ReadText(path, 256);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return CleanText(text, 60);
}

// root is put in front of each sysfs path, so the same code reads the live system when root is
// empty or reads a fixture tree.
void ReadEdac(const std::string& root, HardwareErrors& errors) {
  const std::string base = root + "/sys/devices/system/edac/mc/";
  for (const std::string& mc : SortedEntries(base, "mc")) {
    const std::string dir = base + mc + "/";
    const auto ce = NumberFile(dir + "ce_count");
    const auto ue = NumberFile(dir + "ue_count");
    // A controller directory without either count file adds nothing, and it does not set
    // edacReported.
    if (!ce && !ue) continue;
    errors.edacReported = true;
    // The controller entry comes before its parts, and a missing count is read as 0. Its key holds
    // exactly one space, which CheckHardwareErrors uses to tell it from a part.
    errors.counters.push_back({"EDAC " + mc,
                               LabelFile(dir + "mc_name"),
                               ErrorScope::memory,
                               {ce.value_or(0), ue.value_or(0)}});
    // Per DIMM (or rank) where the driver knows them, else per chip-select row.
    std::vector<std::string> parts = SortedEntries(dir, "dimm");
    // dimm entries come first, then rank entries, each in numeric order.
    for (const std::string& rank : SortedEntries(dir, "rank")) parts.push_back(rank);
    for (const std::string& part : parts) {
      const auto dimmCe = NumberFile(dir + part + "/dimm_ce_count");
      const auto dimmUe = NumberFile(dir + part + "/dimm_ue_count");
      if (!dimmCe && !dimmUe) continue;
      errors.counters.push_back({"EDAC " + mc + " " + part,
                                 LabelFile(dir + part + "/dimm_label"),
                                 ErrorScope::memory,
                                 {dimmCe.value_or(0), dimmUe.value_or(0)}});
    }
    // csrow counters are read only when there is no dimm or rank entry at all, so the same errors
    // are not listed twice.
    if (!parts.empty()) continue;
    for (const std::string& row : SortedEntries(dir, "csrow")) {
      const auto rowCe = NumberFile(dir + row + "/ce_count");
      const auto rowUe = NumberFile(dir + row + "/ue_count");
      if (!rowCe && !rowUe) continue;
      errors.counters.push_back({"EDAC " + mc + " " + row,
                                 LabelFile(dir + row + "/ch0_dimm_label"),
                                 ErrorScope::memory,
                                 {rowCe.value_or(0), rowUe.value_or(0)}});
    }
  }
}

// An aer_dev_* file: one "NAME count" line per error type and a TOTAL_ERR_* line; without the
// total line (older kernels) the sum of the others.
std::optional<std::uint64_t> AerTotal(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  // Reading stops at the first line that does not parse as a name followed by a number.
  while (in >> name >> count) {
    // Example: the lines "RxErr 2", "BadTLP 1" and "TOTAL_ERR_COR 3" return 3 at the total line;
    // without that line the result would be 2 + 1 = 3.
    if (name.rfind("TOTAL_ERR", 0) == 0) return count;
    sum += count;
  }
  return sum;
}

void ReadAer(const std::string& root, HardwareErrors& errors) {
  const std::string base = root + "/sys/bus/pci/devices/";
  std::vector<std::string> addresses = SortedEntries(base, "");
  // Re-sorted in plain byte order, because the prefix is empty and the length-first order of
  // SortedEntries is meant for numbered names.
  std::sort(addresses.begin(), addresses.end());
  for (const std::string& address : addresses) {
    const std::string dir = base + address + "/";
    const auto corrected = AerTotal(dir + "aer_dev_correctable");
    const auto fatal = AerTotal(dir + "aer_dev_fatal");
    const auto nonFatal = AerTotal(dir + "aer_dev_nonfatal");
    if (!corrected && !fatal && !nonFatal) continue;
    errors.aerReported = true;
    // Fatal and non-fatal counts are added into the uncorrected slot, and AER counters belong to
    // the processor scope.
    errors.counters.push_back({"AER " + address,
                               std::string(),
                               ErrorScope::processor,
                               {corrected.value_or(0), fatal.value_or(0) + nonFatal.value_or(0)}});
  }
}

// The kernel log as text, one record per line. /dev/kmsg gives one record per read, then
// EAGAIN; a record overwritten while it is read gives EPIPE, after which reading goes on. A
// fixture's plain file is read the same way.
std::string ReadKernelLog(const std::string& path) {
  // O_NONBLOCK makes a read at the end of /dev/kmsg fail with EAGAIN instead of waiting for new
  // records. UniqueFd closes the descriptor on every return.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  std::string log;
  std::string buffer(kKmsgReadBytes, '\0');
  // The bound is checked before each read, so the log can exceed kMaxKernelLogBytes by one read
  // and a newline.
  while (log.size() < kMaxKernelLogBytes) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    // EINTR and EPIPE both retry the read. Any other error, including EAGAIN, ends the log, and so
    // does an end of file (0).
    if (got < 0 && (errno == EINTR || errno == EPIPE)) continue;
    if (got <= 0) break;
    log.append(buffer.data(), static_cast<std::size_t>(got));
    // Each chunk ends in a line end, so that records never run together in the text given to
    // CountMachineChecks.
    if (log.back() != '\n') log += '\n';
  }
  return log;
}

ErrorCounts CountPersistentStore(const std::string& root) {
  ErrorCounts counts;
  const std::string base = root + "/sys/fs/pstore/";
  for (const std::string& name : SortedEntries(base, "")) {
    // Records are chosen by name prefix, and anything else in the store is ignored.
    if (name.rfind("mce-", 0) == 0) {
      // A machine-check record as the kernel stores it: the bank status comes first.
      const std::string record = ReadText(base + name, 8);
      // A record shorter than the 8 bytes of a status is skipped rather than counted.
      if (record.size() < 8) continue;
      std::uint64_t status = 0;
      // memcpy reads the status in host byte order and does not require the string's data to be
      // aligned.
      std::memcpy(&status, record.data(), sizeof status);
      ++((status & kStatusUncorrected) ? counts.uncorrected : counts.corrected);
    } else if (name.rfind("dmesg-", 0) == 0) {
      // The log of an earlier boot that ended in a crash.
      const ErrorCounts earlier = CountMachineChecks(ReadText(base + name, kMaxStoreRecordBytes));
      counts.corrected += earlier.corrected;
      counts.uncorrected += earlier.uncorrected;
    }
  }
  return counts;
}

void ReadMachineChecks(const std::string& root, HardwareErrors& errors) {
  std::error_code error;
  // Without the machinecheck directory the source counts as not reported and no MCE counter is
  // added. With it, an MCE entry is added even when both counts are 0.
  if (!fs::exists(root + "/sys/devices/system/machinecheck", error)) return;
  errors.machineChecksReported = true;
  ErrorCounts counts = CountMachineChecks(ReadKernelLog(root + "/dev/kmsg"));
  const ErrorCounts stored = CountPersistentStore(root);
  counts.corrected += stored.corrected;
  counts.uncorrected += stored.uncorrected;
  errors.counters.push_back({"MCE", std::string(), ErrorScope::processor, counts});
}

// Skips leading spaces, then reads hex digits up to the first other character. Example: "
// 2000000000000000 rest" gives 1 << 61. Text without a digit gives no value.
std::optional<std::uint64_t> HexAfter(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    // The 16-digit cap keeps the value within 64 bits; any further digits are ignored.
    if (digit < 0 || digits == 16) break;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The first two decimal numbers of a text: a record value's corrected and uncorrected counts
// (the texts keep that order in every language, and carry no digits of their own).
std::optional<ErrorCounts> CountsOf(std::string_view value) {
  std::uint64_t numbers[2] = {0, 0};
  std::size_t found = 0;
  // Skips non-digits and reads each run of digits as one number, stopping after two. Example: "3
  // corrected, 0 uncorrected (DIMM_A1)" gives {3, 0}, and the label's digits are never reached.
  for (std::size_t i = 0; i < value.size() && found < 2;) {
    if (value[i] < '0' || value[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t number = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      number = number * 10 + static_cast<std::uint64_t>(value[i++] - '0');
    }
    numbers[found++] = number;
  }
  // A value with fewer than two numbers, such as a not-reported line, gives no counts.
  if (found < 2) return std::nullopt;
  return ErrorCounts{numbers[0], numbers[1]};
}

std::string Describe(const ErrorCounter& counter) {
  return counter.label.empty() ? counter.key : counter.key + " (" + counter.label + ")";
}

}  // namespace

ErrorCounts CountMachineChecks(std::string_view log) {
  ErrorCounts counts;
  // Each line is handled once, and a last line without a line end is taken as well.
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    // A /dev/kmsg record starts "priority,sequence,time,flags;".
    const std::size_t semicolon = line.find(';');
    // The prefix is removed only when everything before the first ';' is digits, commas, '-', '+'
    // or 'c', so a semicolon inside a plain message line is left alone.
    if (semicolon != std::string_view::npos &&
        line.substr(0, semicolon).find_first_not_of("0123456789,-+c") == std::string_view::npos) {
      line.remove_prefix(semicolon + 1);
    }
    if (line.find("[Hardware Error]") == std::string_view::npos) continue;
    const std::size_t bank = line.find("Bank ");
    // A bank line needs both "Bank " and "Machine Check". Its status is the hex after the first
    // colon that follows "Bank ", and bit 61 decides whether it is uncorrected or corrected. A
    // bank line whose status cannot be read counts nothing.
    if (bank != std::string_view::npos && line.find("Machine Check") != std::string_view::npos) {
      const std::size_t colon = line.find(':', bank);
      const auto status =
          colon == std::string_view::npos ? std::nullopt : HexAfter(line.substr(colon + 1));
      if (status) ++((*status & kStatusUncorrected) ? counts.uncorrected : counts.corrected);
      continue;
    }
    // Each "Machine check events logged" line counts as one corrected error.
    if (line.find("Machine check events logged") != std::string_view::npos) ++counts.corrected;
  }
  return counts;
}

// The three sources append their counters in a fixed order (EDAC, AER, then machine checks), and
// each source sets its own reported flag.
HardwareErrors ReadHardwareErrors(const std::string& root) {
  HardwareErrors errors;
  ReadEdac(root, errors);
  ReadAer(root, errors);
  ReadMachineChecks(root, errors);
  return errors;
}

RecordSection HardwareErrorSection(const HardwareErrors& errors, Language language) {
  // Sources that reported nothing come first as not-reported lines, followed by one line per
  // counter in the order the counters were read.
  RecordSection section{std::string(LookUpText(TextId::sectionHardwareErrors, language)), {}};
  const std::string notReported(LookUpText(TextId::valueNotReported, language));
  const auto add = [&section](std::string key, std::string value) {
    section.lines.emplace_back(std::move(key), CleanText(value, 140));
  };
  if (!errors.edacReported) add("EDAC", notReported);
  if (!errors.aerReported) add("AER", notReported);
  if (!errors.machineChecksReported) add("MCE", notReported);
  for (const ErrorCounter& counter : errors.counters) {
    std::string value = FormatText(
        TextId::valueErrorCounts, language,
        {std::to_string(counter.counts.corrected), std::to_string(counter.counts.uncorrected)});
    // The label comes after the counts, so the counts stay first on the line when CountsOf reads
    // the record back as a baseline.
    if (!counter.label.empty()) value += " (" + counter.label + ")";
    add(counter.key, value);
  }
  return section;
}

std::optional<std::map<std::string, ErrorCounts>> BaselineErrorCounts(std::string_view record) {
  // The record as lines; a last line without its line end (a file cut short) counts too.
  std::vector<std::string_view> lines;
  // Because the loop runs while at <= size, a final line end yields one more, empty line, which
  // ends a section like any blank line.
  for (std::size_t at = 0; at <= record.size();) {
    std::size_t end = record.find('\n', at);
    if (end == std::string_view::npos) end = record.size();
    std::string_view line = record.substr(at, end - at);
    // A trailing carriage return is dropped, so CRLF records compare the same as LF records.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  // A heading is a line equal to the hardware-errors title in any language, directly followed by
  // 46 underscores.
  const std::string separator(46, '_');
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i + 1] != separator) continue;
    bool known = false;
    for (std::size_t language = 0; language < kLanguageCount; ++language) {
      known |=
          lines[i] == LookUpText(TextId::sectionHardwareErrors, static_cast<Language>(language));
    }
    if (!known) continue;
    std::map<std::string, ErrorCounts> counts;
    // Key lines run from just after the separator to the first empty line. Lines without ": " or
    // without two numbers are skipped.
    for (std::size_t k = i + 2; k < lines.size() && !lines[k].empty(); ++k) {
      const std::size_t colon = lines[k].find(": ");
      if (colon == std::string_view::npos) continue;
      if (const auto found = CountsOf(lines[k].substr(colon + 2))) {
        counts[std::string(lines[k].substr(0, colon))] = *found;
      }
    }
    // Only the first matching section is used. A record without one gives no value, which differs
    // from a section that has no countable lines and gives an empty map.
    return counts;
  }
  return std::nullopt;
}

ErrorCheck CheckHardwareErrors(const HardwareErrors& now,
                               const std::optional<std::map<std::string, ErrorCounts>>& baseline,
                               ErrorScope scope, Language language) {
  ErrorCheck check;
  // anyReported depends on the scope: memory on EDAC alone, processor on AER or machine checks.
  check.anyReported =
      scope == ErrorScope::memory ? now.edacReported : now.aerReported || now.machineChecksReported;
  for (const ErrorCounter& counter : now.counters) {
    if (counter.scope != scope) continue;
    // A controller's count already holds its DIMMs' counts: the total is taken from the
    // controllers and the other sources only.
    if (counter.key.rfind("EDAC ", 0) != 0 || counter.key.find(' ', 5) == std::string::npos) {
      check.corrected += counter.counts.corrected;
    }
    const std::string counts = Describe(counter) + ": " +
                               FormatText(TextId::valueErrorCounts, language,
                                          {std::to_string(counter.counts.corrected),
                                           std::to_string(counter.counts.uncorrected)});
    // Any uncorrected error fails the counter at once, whether or not there is a baseline.
    if (counter.counts.uncorrected > 0) {
      check.failures.push_back(counts);
      continue;
    }
    // Without a baseline, corrected errors alone never cause a failure.
    if (!baseline) continue;
    const auto before = baseline->find(counter.key);
    // A counter missing from the baseline counts as 0 before, so any corrected count on it fails.
    // Example: baseline 3 and now 5 fails and reports 3 as the earlier value.
    const std::uint64_t was = before == baseline->end() ? 0 : before->second.corrected;
    if (counter.counts.corrected > was) {
      check.failures.push_back(counts + ", " +
                               FormatText(TextId::detailBaseline, language, {std::to_string(was)}));
    }
  }
  return check;
}

}  // namespace diag::program
