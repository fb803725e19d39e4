// The device-selection rows and the Begin Testing script built from the catalog.
#pragma once

#include <cstddef>
#include <string>

namespace diag {

class TestCatalog;

// Writes the rows (NUL-terminated) into `area` of `areaSize` bytes without ever overrunning it,
// replaces state::beginTestingScript, and returns the length of the rows text.
std::size_t BuildDeviceSelection(TestCatalog& catalog, char* area, std::size_t areaSize);

}  // namespace diag
