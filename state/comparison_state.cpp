// The comparison shared by the frames of the configuration-record pages.
#include "state/comparison_state.h"

namespace state {

std::unique_ptr<compare::ConfigRecordComparison> currentComparison;
std::array<std::string, compare::kMaxSections> sectionNames;
std::array<bool, compare::kMaxSections> sectionChanged{};
std::string compareMenuHtml;
std::string compareTableHtml;

std::condition_variable_any& ComparisonChanged() {
  static std::condition_variable_any changed;
  return changed;
}

}  // namespace state
