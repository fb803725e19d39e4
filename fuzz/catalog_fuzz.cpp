// Fuzz target: loading the test catalog from any bytes as NV_REM.INI and walking it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/catalog.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzing::ScratchDirectory() + "NV_REM.INI";
  fuzzing::WriteBytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  diag::TestCatalog catalog(path);
  FUZZ_CHECK(catalog.deviceCount() <= diag::TestCatalog::kMaxDevices);

  std::size_t expectedItems = 0;
  for (const diag::CatalogDevice& device : catalog.devices()) {
    FUZZ_CHECK(!device.tests.empty());
    FUZZ_CHECK(static_cast<int>(device.tests.size()) <= diag::TestCatalog::kMaxTests);
    FUZZ_CHECK(static_cast<int>(device.tests.size()) <= device.declaredTestCount);
    for (const diag::CatalogTest& test : device.tests) {
      FUZZ_CHECK(!test.keyword.empty() && !test.description.empty());
    }
    expectedItems += 1 + device.tests.size();
  }

  // The walk visits each device and then its tests, once, and stops.
  std::string title, description, name;
  diag::CatalogItemKind kind;
  std::size_t items = 0;
  for (bool more = catalog.first(&title, &description, &name, &kind); more;
       more = catalog.next(&title, &description, &name, &kind)) {
    FUZZ_CHECK(++items <= expectedItems);
  }
  FUZZ_CHECK(items == expectedItems);

  // Loading again from the same file gives the same catalog.
  const int devices = catalog.deviceCount();
  catalog.load();
  FUZZ_CHECK(catalog.deviceCount() == devices);
  return 0;
}
