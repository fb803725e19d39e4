// hwmon temperatures and fans.
#include "diagprogram/sensors.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "diagprogram/messages.h"

namespace diag::program {
namespace {

namespace fs = std::filesystem;

// A monitor has at most a few dozen channels; the numbering is sparse on some chips.
constexpr int kMaxChannel = 64;

// Reads the first integer in the file. Gives nullopt when the file is missing or does not begin
// with a number.
std::optional<long long> NumberAt(const fs::path& path) {
  std::ifstream in(path);
  long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// Keeps only the first line, cleaned and capped at 40 bytes. An unreadable file gives an empty
// text.
std::string TextAt(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return CleanText(text, 40);
}

// The attributes lie in the monitor's directory, or in its device directory on older drivers.
fs::path AttributeDirectory(const fs::path& monitor) {
  // The error_code overloads make an unreadable path count as absent instead of throwing. With
  // neither file present, the monitor directory itself is used.
  std::error_code error;
  if (fs::exists(monitor / "name", error)) return monitor;
  if (fs::exists(monitor / "device" / "name", error)) return monitor / "device";
  return monitor;
}

// Rounds to whole degrees, so 72.6 becomes "73".
std::string Degrees(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

// A listing error stops the scan but keeps the monitors already found. A missing hwmon directory
// gives no readings.
std::vector<SensorReading> ReadSensors(const std::string& root) {
  std::vector<std::string> monitors;
  std::error_code error;
  for (fs::directory_iterator it(root + "/sys/class/hwmon", error), end; !error && it != end;
       it.increment(error)) {
    monitors.push_back(it->path().filename().string());
  }
  // Shorter names first, then text order, so hwmon2 sorts before hwmon10.
  std::sort(monitors.begin(), monitors.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<SensorReading> readings;
  for (const std::string& monitor : monitors) {
    const fs::path dir = AttributeDirectory(fs::path(root + "/sys/class/hwmon") / monitor);
    std::string chip = TextAt(dir / "name");
    // Without a chip name, the monitor's directory name stands in.
    if (chip.empty()) chip = monitor;
    // Per monitor, all temperatures come before all fans.
    for (const auto& [prefix, kind] :
         {std::pair{"temp", SensorKind::temperature}, std::pair{"fan", SensorKind::fan}}) {
      // Every channel up to the bound is tried rather than stopping at the first gap, since
      // numbering can be sparse.
      for (int channel = 1; channel <= kMaxChannel; ++channel) {
        const std::string base = prefix + std::to_string(channel);
        const auto input = NumberAt(dir / (base + "_input"));
        if (!input) continue;
        SensorReading reading;
        reading.kind = kind;
        std::string label = TextAt(dir / (base + "_label"));
        // An unlabelled channel is named like "coretemp temp1".
        reading.name = chip + " " + (label.empty() ? base : label);
        if (kind == SensorKind::temperature) {
          // For example, 45000 becomes 45.0.
          reading.value = static_cast<double>(*input) / 1000.0;  // millidegrees
          // A mark of 0 or below is a chip that has none.
          const auto critical = NumberAt(dir / (base + "_crit"));
          if (critical && *critical > 0) reading.critical = static_cast<double>(*critical) / 1000.0;
        } else {
          // Fan inputs are kept exactly as the file gives them.
          reading.value = static_cast<double>(*input);
        }
        readings.push_back(std::move(reading));
      }
    }
  }
  return readings;
}

// Returns the first temperature at or above its critical mark, in ReadSensors order. For example,
// 105 with a mark of 100 reports "105 °C, critical 100 °C". Readings without a mark never match.
std::optional<std::string> CriticalSensor(const std::vector<SensorReading>& readings) {
  for (const SensorReading& reading : readings) {
    if (reading.kind == SensorKind::temperature && reading.critical &&
        reading.value >= *reading.critical) {
      return reading.name + ": " + Degrees(reading.value) + " °C, critical " +
             Degrees(*reading.critical) + " °C";
    }
  }
  return std::nullopt;
}

// Gives nullopt when no reading has that kind; raw values are compared, so temperatures and fans
// must not be mixed.
std::optional<double> Highest(const std::vector<SensorReading>& readings, SensorKind kind) {
  std::optional<double> highest;
  for (const SensorReading& reading : readings) {
    if (reading.kind == kind && (!highest || reading.value > *highest)) highest = reading.value;
  }
  return highest;
}

}  // namespace diag::program
