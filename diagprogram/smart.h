// What the drive health tool's JSON report (smartmontools 7, "smartctl --json") says about a
// SATA or NVMe drive: the failures, the warnings, and whether and how the drive runs a short
// self-test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "diagprogram/json.h"
#include "diagprogram/messages.h"

namespace diag::program {

struct SmartFinding {
  ErrorId id;
  std::string detail;  // the attribute and its value: "Current_Pending_Sector 8"
};

struct SmartAssessment {
  std::vector<SmartFinding> failures;
  std::vector<std::string> warnings;
  bool selfTestSupported = false;
  std::chrono::minutes shortSelfTestTime{2};  // what the drive announces; NVMe's is 2 minutes
};

// The rules, from the attributes known to predict a drive's failure:
// - the drive's own verdict failed, or an attribute is at or below its threshold now: fails;
// - pending (197) or offline-uncorrectable (198) sectors: fail;
// - reallocated sectors (5) or reallocation events (196): warn;
// - interface CRC errors (199): warn (usually the cable, not the drive);
// - NVMe: a critical warning, media errors, or available spare below its threshold: fail;
//   percentage used at 100 or more: warns.
// `exitStatus` is the tool's: its bit 3 (the drive says it is failing) and bit 4 (an attribute
// past its threshold) fail too, bit 7 (errors in the self-test log) fails as a self-test log
// error.
SmartAssessment AssessSmartReport(const JsonValue& report, int exitStatus);

enum class SelfTestState { idle, running, passed, failed, interrupted };

struct SelfTestStatus {
  SelfTestState state = SelfTestState::idle;
  int remainingPercent = 0;  // while running
  std::string result;        // the tool's words for a finished test
};

// The state of the drive's self-test from a report that holds the capabilities and the
// self-test log ("smartctl --json -c -l selftest"): running, or the newest result.
SelfTestStatus ReadSelfTestStatus(const JsonValue& report);

}  // namespace diag::program
