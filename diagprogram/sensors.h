// Temperatures and fan speeds from the kernel's hardware monitors (hwmon), read below a root
// directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace diag::program {

enum class SensorKind { temperature, fan };

struct SensorReading {
  std::string name;  // the monitor's name and the sensor's label: "coretemp Core 0"
  SensorKind kind = SensorKind::temperature;
  double value = 0;                // degrees Celsius or revolutions per minute
  std::optional<double> critical;  // temperatures: the monitor's critical mark, where it has one
};

// Every readable sensor of root + /sys/class/hwmon, in a stable order. Sensors whose input
// cannot be read (a monitor asleep, a fan header without a fan reading zero is kept) are left
// out; an absent hwmon class gives none.
std::vector<SensorReading> ReadSensors(const std::string& root);

// The first temperature at or past its critical mark, as "coretemp Core 0: 101 °C, critical
// 100 °C"; none when every sensor is below its mark.
std::optional<std::string> CriticalSensor(const std::vector<SensorReading>& readings);

// The highest reading of a kind; none when there is no sensor of it.
std::optional<double> Highest(const std::vector<SensorReading>& readings, SensorKind kind);

}  // namespace diag::program
