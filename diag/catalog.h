// The remote test catalog: devices and their unattended tests, loaded from NV_REM.INI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace diag {

struct CatalogTest {
  std::string description;
  std::string keyword;
  std::int8_t mediaFlag = 0;
};

struct CatalogDevice {
  std::int8_t declaredTestCount = 0;
  std::string title;
  std::string sectionName;
  std::string description;
  std::vector<CatalogTest> tests;  // 1 to 100
};

enum class CatalogItemKind { device, test };

class TestCatalog {
 public:
  static constexpr int kMaxDevices = 100;
  static constexpr int kMaxTests = 100;

  // Loads from the file at `remIniPath` (state::agentPaths.remIniPath when empty).
  explicit TestCatalog(const std::string& remIniPath = std::string());

  // Empties the catalog and fills it from the file.
  void load();
  // Resets the cursor; false on an empty catalog.
  bool first(std::string* title, std::string* description, std::string* name,
             CatalogItemKind* kind);
  // The next test of the current device, else the next device; false after the last.
  bool next(std::string* title, std::string* description, std::string* name, CatalogItemKind* kind);

  int deviceCount() const { return static_cast<int>(devices_.size()); }
  const std::vector<CatalogDevice>& devices() const { return devices_; }

 private:
  std::string path_;
  std::vector<CatalogDevice> devices_;
  int deviceCursor_ = 0;
  int testCursor_ = 0;
};

}  // namespace diag
