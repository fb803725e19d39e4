// The agent's metrics in Prometheus's text exposition format (version 0.0.4).
#pragma once

#include <string>
#include <vector>

#include "api/record_report.h"
#include "api/run_report.h"

namespace api {

struct MetricsSnapshot {
  std::string version;
  RunStatus status;
  RunResults results;
  RecordComparison record;  // flags only
  std::vector<HardwareErrorCounter> hardwareErrors;
};

// Reads everything the metrics show. Call with the page lock held.
MetricsSnapshot ReadMetricsSnapshot();

// The exposition text. A family without samples is left out; a repeated label set keeps its
// first sample (two sections of one title, a test requested twice), so the text stays valid.
// Label values are UTF-8, with bytes of another code page replaced by U+FFFD.
std::string FormatMetrics(const MetricsSnapshot& snapshot);

}  // namespace api
