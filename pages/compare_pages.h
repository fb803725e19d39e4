// The configuration-record comparison pages: frameset, section menu and side-by-side table.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/http_server.h"

namespace pages {

int CompareFramesetHandler(std::uintptr_t context, platform::TagEmitFn emit);
int CompareMenuHandler(std::uintptr_t context, platform::TagEmitFn emit);
int CompareTableHandler(std::uintptr_t context, platform::TagEmitFn emit);

// The dispatcher's step for a menu request: empties the cached page texts, replaces the current
// comparison by a new one for BASE.LOG and NOW.LOG and loads its sections.
void BeginNewComparison();
// Shut-down: deletes the current comparison and frees the section titles.
void ReleaseComparison();

// How long the menu waits for the table built by the main frame's request before it builds the
// table itself, and how long the table waits for a comparison and its sections before it
// answers without sections.
extern std::chrono::milliseconds menuWaitForTable;
extern std::chrono::milliseconds tableWaitForSections;

}  // namespace pages
