// The language tables of the diagnostics program, compiled in from diagprogram/strings at build
// time: one UTF-8 source per language, keyed like the agent's own string tables.
#pragma once

#include "platform/resource_data.h"

namespace diag::program {

// Read with platform::StringTableSet, by the rules of the agent's own tables.
extern const platform::StringTableSource kTextTableSources[];

}  // namespace diag::program
