// The remote test catalog, read from NV_REM.INI through the profile functions only.
#include "diag/catalog.h"

#include <cstring>
#include <string_view>

#include "diag/decimal.h"
#include "platform/profile.h"
#include "state/agent_paths.h"

namespace diag {

namespace {

// Values are read into a buffer of this size, so at most 511 characters are seen.
constexpr std::uint32_t kValueBufferSize = 512;
// The section-name list is read into a buffer of this size and cut the way the profile
// function cuts it.
constexpr std::uint32_t kSectionListSize = 512;

// The value of the key, empty when missing (missing and empty both count as absent).
std::string ReadValue(const char* section, const std::string& key, const std::string& file) {
  char buffer[kValueBufferSize] = {};
  std::uint32_t length = platform::GetPrivateProfileStringA(section, key.c_str(), "", buffer,
                                                            kValueBufferSize, file.c_str());
  if (length >= kValueBufferSize) length = kValueBufferSize - 1;
  return std::string(buffer, length);
}

std::string TestKey(int k, const char* suffix) {
  return std::to_string(k) + suffix;
}

}  // namespace

TestCatalog::TestCatalog(const std::string& remIniPath)
    : path_(remIniPath.empty() ? state::agentPaths.remIniPath : remIniPath) {
  load();
}

void TestCatalog::load() {
  devices_.clear();
  deviceCursor_ = 0;
  testCursor_ = 0;

  char names[kSectionListSize] = {};
  std::uint32_t listLength =
      platform::GetPrivateProfileSectionNamesA(names, kSectionListSize, path_.c_str());
  if (listLength > kSectionListSize - 2) listLength = kSectionListSize - 2;

  // The mark lasts for the whole load: a drive test whose description is missing decorates the
  // next stored test's device, which may be a later one.
  bool driveTestMark = false;

  std::size_t at = 0;
  while (at < listLength && names[at] != '\0') {
    if (deviceCount() >= kMaxDevices) break;
    // The last name of a cut list ends at the cut, not at a zero of its own.
    const void* zero = std::memchr(names + at, '\0', listLength - at);
    const std::size_t nameLength =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - (names + at))
             : listLength - at;
    const std::string sectionName(names + at, nameLength);
    at += nameLength + 1;

    const std::string count = ReadValue(sectionName.c_str(), "NumberOfTests", path_);
    if (count.empty()) continue;
    const auto declared = static_cast<std::int8_t>(ReadDecimal(count) & 0xFF);
    if (declared == 0) continue;

    CatalogDevice device;
    device.declaredTestCount = declared;
    device.description = ReadValue(sectionName.c_str(), "Description", path_);
    device.sectionName = sectionName;
    device.title = ReadValue(sectionName.c_str(), "Title", path_);

    for (int k = 1; k <= declared && static_cast<int>(device.tests.size()) < kMaxTests; ++k) {
      const std::string media = ReadValue(sectionName.c_str(), TestKey(k, "Media"), path_);
      if (media.empty() || ReadDecimal(media) != 0) continue;
      std::string keyword = ReadValue(sectionName.c_str(), TestKey(k, "Keyword"), path_);
      if (keyword.empty()) continue;
      if (keyword.find("ZDP Test") != std::string::npos) driveTestMark = true;
      std::string description = ReadValue(sectionName.c_str(), TestKey(k, "Description"), path_);
      if (description.empty()) continue;

      if (driveTestMark) {
        device.description += " (* ";
        device.description += description;
        device.description += ")";
        driveTestMark = false;
      }
      device.tests.push_back(CatalogTest{std::move(description), std::move(keyword), 0});
    }

    if (!device.tests.empty()) devices_.push_back(std::move(device));
  }
}

bool TestCatalog::first(std::string* title, std::string* description, std::string* name,
                        CatalogItemKind* kind) {
  deviceCursor_ = 0;
  testCursor_ = 0;
  if (devices_.empty()) return false;
  const CatalogDevice& device = devices_.front();
  if (title) *title = device.title;
  if (description) *description = device.description;
  if (name) *name = device.sectionName;
  if (kind) *kind = CatalogItemKind::device;
  return true;
}

bool TestCatalog::next(std::string* title, std::string* description, std::string* name,
                       CatalogItemKind* kind) {
  if (deviceCursor_ >= deviceCount()) return false;
  const CatalogDevice& current = devices_[static_cast<std::size_t>(deviceCursor_)];
  if (testCursor_ < static_cast<int>(current.tests.size())) {
    const CatalogTest& test = current.tests[static_cast<std::size_t>(testCursor_)];
    if (description) *description = test.description;
    if (name) *name = test.keyword;
    if (kind) *kind = CatalogItemKind::test;
    ++testCursor_;
    return true;
  }
  ++deviceCursor_;
  testCursor_ = 0;
  if (deviceCursor_ >= deviceCount()) return false;
  const CatalogDevice& device = devices_[static_cast<std::size_t>(deviceCursor_)];
  if (title) *title = device.title;
  if (description) *description = device.description;
  if (name) *name = device.sectionName;
  if (kind) *kind = CatalogItemKind::device;
  return true;
}

}  // namespace diag
