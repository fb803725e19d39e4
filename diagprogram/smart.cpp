// The health rules over the tool's JSON report, and the self-test state.
#include "diagprogram/smart.h"

#include <cstdio>

namespace diag::program {
namespace {

// SMART attribute ids.
constexpr std::int64_t kReallocatedSectors = 5;
constexpr std::int64_t kReallocationEvents = 196;
constexpr std::int64_t kPendingSectors = 197;
constexpr std::int64_t kOfflineUncorrectable = 198;
constexpr std::int64_t kInterfaceCrcErrors = 199;

// The tool's exit status bits.
constexpr int kDriveFailing = 1 << 3;
constexpr int kAttributePastThreshold = 1 << 4;
constexpr int kSelfTestLogErrors = 1 << 7;

// An ATA self-test status: the upper nibble is the result, 15 while a test runs.
constexpr std::int64_t kAtaRunning = 15;

// Uses the attribute's own "name" text when it has one, else "attribute <id>", and "attribute 0"
// when the id is missing too.
std::string AttributeName(const JsonValue& attribute) {
  const JsonValue* name = attribute.member("name");
  if (name != nullptr && name->text()) return std::string(*name->text());
  return "attribute " + std::to_string(IntegerAt(attribute, {"id"}).value_or(0));
}

// Adds one finding per attribute from the ATA table. An attribute failing now becomes a health
// failure and skips the raw-count rules, so it is never listed twice. Otherwise, ids 197 and 198
// with a raw count above zero fail, and ids 5, 196 and 199 warn; for example, id 197 with raw 8
// fails as "<name> 8". Any other id is ignored whatever its count.
void AssessAta(const JsonValue& report, SmartAssessment& assessment) {
  const JsonValue* table = report.path({"ata_smart_attributes", "table"});
  if (table == nullptr) return;
  for (const JsonValue& attribute : table->items()) {
    const std::int64_t id = IntegerAt(attribute, {"id"}).value_or(0);
    const std::int64_t raw = IntegerAt(attribute, {"raw", "value"}).value_or(0);
    const std::string name = AttributeName(attribute);
    const JsonValue* whenFailed = attribute.member("when_failed");
    // Only the value "now" fails here; any other value falls through to the raw-count rules.
    if (whenFailed != nullptr && whenFailed->text() == "now") {
      assessment.failures.push_back(
          {ErrorId::diskSmartHealth,
           name + " " + std::to_string(IntegerAt(attribute, {"value"}).value_or(0)) +
               ", threshold " + std::to_string(IntegerAt(attribute, {"thresh"}).value_or(0))});
      continue;
    }
    // A missing raw value reads as 0, so it gives no finding.
    if (raw <= 0) continue;
    const std::string finding = name + " " + std::to_string(raw);
    if (id == kPendingSectors || id == kOfflineUncorrectable) {
      assessment.failures.push_back({ErrorId::diskSmartSectors, finding});
    } else if (id == kReallocatedSectors || id == kReallocationEvents ||
               id == kInterfaceCrcErrors) {
      assessment.warnings.push_back(finding);
    }
  }
  // Only an explicit true marks self-tests as supported; absent or false leaves the default.
  if (BooleanAt(report, {"ata_smart_data", "capabilities", "self_tests_supported"}) == true) {
    assessment.selfTestSupported = true;
    const auto minutes =
        IntegerAt(report, {"ata_smart_data", "self_test", "polling_minutes", "short"});
    // A missing or zero polling time keeps SmartAssessment's default of 2 minutes.
    if (minutes && *minutes > 0) assessment.shortSelfTestTime = std::chrono::minutes(*minutes);
  }
}

void AssessNvme(const JsonValue& report, SmartAssessment& assessment) {
  const JsonValue* log = report.member("nvme_smart_health_information_log");
  if (log == nullptr) return;
  const auto warning = IntegerAt(*log, {"critical_warning"});
  if (warning && *warning != 0) {
    char text[48];
    // A warning of 4, for example, reads "Critical Warning 0x04".
    std::snprintf(text, sizeof text, "Critical Warning 0x%02llx",
                  static_cast<unsigned long long>(*warning));
    assessment.failures.push_back({ErrorId::diskNvmeHealth, text});
  }
  const auto mediaErrors = IntegerAt(*log, {"media_errors"});
  if (mediaErrors && *mediaErrors > 0) {
    assessment.failures.push_back({ErrorId::diskNvmeHealth, "Media and Data Integrity Errors " +
                                                                std::to_string(*mediaErrors)});
  }
  const auto spare = IntegerAt(*log, {"available_spare"});
  const auto spareThreshold = IntegerAt(*log, {"available_spare_threshold"});
  // Both values must be present; spare 5 with threshold 10 fails as "Available Spare 5 %,
  // threshold 10 %".
  if (spare && spareThreshold && *spare < *spareThreshold) {
    assessment.failures.push_back(
        {ErrorId::diskNvmeHealth, "Available Spare " + std::to_string(*spare) + " %, threshold " +
                                      std::to_string(*spareThreshold) + " %"});
  }
  const auto used = IntegerAt(*log, {"percentage_used"});
  // Wear past the rated life only warns, since the drive may still work.
  if (used && *used >= 100) {
    assessment.warnings.push_back("Percentage Used " + std::to_string(*used) + " %");
  }
  if (BooleanAt(report, {"nvme_optional_admin_commands", "self_test"}) == true) {
    assessment.selfTestSupported = true;
  }
}

}  // namespace

// Runs the ATA rules, then the NVMe rules, into one assessment, then adds the overall verdict and
// the exit status bits. A negative exitStatus makes the bits count for nothing, leaving only the
// report's verdict.
SmartAssessment AssessSmartReport(const JsonValue& report, int exitStatus) {
  SmartAssessment assessment;
  AssessAta(report, assessment);
  AssessNvme(report, assessment);
  // Compared with false, so only a verdict that says failed counts; an absent verdict does not.
  const bool verdictFailed = BooleanAt(report, {"smart_status", "passed"}) == false;
  if (verdictFailed || (exitStatus >= 0 && (exitStatus & kDriveFailing))) {
    // Inserted at the front so the overall verdict is the first failure listed.
    assessment.failures.insert(assessment.failures.begin(),
                               {ErrorId::diskSmartHealth, "SMART overall-health failed"});
  } else if (exitStatus >= 0 && (exitStatus & kAttributePastThreshold)) {
    bool listed = false;
    for (const SmartFinding& failure : assessment.failures) {
      listed |= failure.id == ErrorId::diskSmartHealth;
    }
    if (!listed) {
      assessment.failures.push_back({ErrorId::diskSmartHealth, "an attribute past its threshold"});
    }
  }
  // Independent of the branches above: exit 136 (bits 3 and 7) gives the overall failure first and
  // the self-test log failure last.
  if (exitStatus >= 0 && (exitStatus & kSelfTestLogErrors)) {
    assessment.failures.push_back({ErrorId::diskSmartSelfTestLog, "self-test log"});
  }
  return assessment;
}

SelfTestStatus ReadSelfTestStatus(const JsonValue& report) {
  SelfTestStatus status;
  // A report with an ATA status is read from it alone; the NVMe log is then never looked at.
  if (const JsonValue* ata = report.path({"ata_smart_data", "self_test", "status"})) {
    const std::int64_t value = IntegerAt(*ata, {"value"}).value_or(0);
    const JsonValue* words = ata->member("string");
    if (words != nullptr && words->text()) status.result = std::string(*words->text());
    // The upper nibble picks the state. For 0xF3 (243) it is 15, running, with the remaining
    // percent from the report, else 3 × 10 = 30. A missing value reads as 0, so passed; 3 to 14
    // count as failed.
    switch (value >> 4) {
      case kAtaRunning:
        status.state = SelfTestState::running;
        status.remainingPercent =
            static_cast<int>(IntegerAt(*ata, {"remaining_percent"}).value_or((value & 0xF) * 10));
        return status;
      case 0:
        status.state = SelfTestState::passed;
        return status;
      case 1:  // aborted by the host
      case 2:  // interrupted by a reset
        status.state = SelfTestState::interrupted;
        return status;
      default:
        status.state = SelfTestState::failed;
        return status;
    }
  }
  if (const JsonValue* log = report.member("nvme_self_test_log")) {
    const std::int64_t operation =
        IntegerAt(*log, {"current_self_test_operation", "value"}).value_or(0);
    if (operation != 0) {
      status.state = SelfTestState::running;
      // With 40 % completed, 60 remains; a missing completion gives 100.
      status.remainingPercent =
          100 -
          static_cast<int>(IntegerAt(*log, {"current_self_test_completion_percent"}).value_or(0));
      return status;
    }
    const JsonValue* table = log->member("table");
    // An absent or empty log table leaves the state idle.
    if (table == nullptr || table->items().empty()) return status;
    const JsonValue& newest = table->items().front();
    // A missing result reads as 15, so the entry counts as unused and the state is idle.
    const std::int64_t result = IntegerAt(newest, {"self_test_result", "value"}).value_or(15);
    const JsonValue* words = newest.path({"self_test_result", "string"});
    if (words != nullptr && words->text()) status.result = std::string(*words->text());
    // 0: completed without error; 5 to 7: failed; 15: an unused entry; the rest: aborted.
    status.state = result == 0                  ? SelfTestState::passed
                   : result >= 5 && result <= 7 ? SelfTestState::failed
                   : result == 15               ? SelfTestState::idle
                                                : SelfTestState::interrupted;
  }
  // Reached idle when the report has neither an ATA status nor an NVMe self-test log.
  return status;
}

}  // namespace diag::program
