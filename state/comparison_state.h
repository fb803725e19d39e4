// The comparison shared by the frames of the configuration-record pages: the current comparison
// object, its section list and the two page texts built from it.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <string>

#include "compare/config_record_comparison.h"

namespace state {

// Written and read only under the page lock (state::PageMutex()): the menu frame's dispatch
// replaces the comparison (pages/compare_pages.h), the table frame builds compareTableHtml and
// the section flags, the menu frame builds compareMenuHtml and then frees the comparison;
// shut-down frees it too. ComparisonChanged() is notified whenever any of it changes, so that a
// frame waiting for the other one wakes.
extern std::unique_ptr<compare::ConfigRecordComparison> currentComparison;
extern std::array<std::string, compare::kMaxSections> sectionNames;  // empty slot = none
extern std::array<bool, compare::kMaxSections> sectionChanged;
extern std::string compareMenuHtml;
extern std::string compareTableHtml;
std::condition_variable_any& ComparisonChanged();

}  // namespace state
