// Fuzz target: the profile (INI) reader and writer over any bytes as a file.
//
// Input: a buffer size byte, a list size byte, a write selector byte, a value byte, then the file.
// Reads every section and key with cut and full buffers (a cut read must be the start of the
// full one), then writes one value and checks that it reads back and nothing else changed.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/profile.h"

namespace {

constexpr std::size_t kMaxSections = 8;
constexpr std::size_t kMaxKeys = 8;

std::vector<std::string> SplitList(const std::vector<char>& buffer, std::uint32_t length) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < length) {
    std::string name(buffer.data() + at);
    at += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

// A list read with an exact-size heap buffer, so any write past it is caught.
std::vector<std::string> ReadList(const char* section, std::uint32_t cutSize,
                                  std::uint32_t fullSize, const std::string& path) {
  std::vector<char> cut(cutSize);
  const std::uint32_t cutLength =
      section == nullptr
          ? platform::GetPrivateProfileSectionNamesA(cut.data(), cutSize, path.c_str())
          : platform::GetPrivateProfileStringA(section, nullptr, "", cut.data(), cutSize,
                                               path.c_str());
  FUZZ_CHECK(cutSize < 2 ? cutLength == 0 : cutLength <= cutSize - 2);

  std::vector<char> full(fullSize);
  const std::uint32_t fullLength =
      section == nullptr
          ? platform::GetPrivateProfileSectionNamesA(full.data(), fullSize, path.c_str())
          : platform::GetPrivateProfileStringA(section, nullptr, "", full.data(), fullSize,
                                               path.c_str());
  FUZZ_CHECK(fullLength + 2 <= fullSize);
  FUZZ_CHECK(full[fullLength] == '\0' && full[fullLength + 1] == '\0');
  if (cutSize >= 2) {
    // The cut list is the start of the full one.
    FUZZ_CHECK(std::string(cut.data(), cutLength) == std::string(full.data(), cutLength));
  }
  return SplitList(full, fullLength);
}

std::string ReadValue(const std::string& section, const std::string& key, std::uint32_t size,
                      const std::string& path) {
  std::vector<char> buffer(size);
  const std::uint32_t length = platform::GetPrivateProfileStringA(
      section.c_str(), key.c_str(), "", buffer.data(), size, path.c_str());
  if (size == 0) {
    FUZZ_CHECK(length == 0);
    return std::string();
  }
  FUZZ_CHECK(length < size);
  FUZZ_CHECK(buffer[length] == '\0');
  return std::string(buffer.data(), length);
}

// Names match without regard to ASCII case.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

struct Entry {
  std::string section;
  std::string key;
  std::string value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input input(data, size);
  const std::uint32_t valueSize = input.byte();
  const std::uint32_t listSize = input.byte();
  const std::uint8_t writeChoice = input.byte();
  const std::uint8_t valueChoice = input.byte();
  const std::string_view content = input.rest();

  const std::string path = fuzzing::ScratchDirectory() + "fuzz.ini";
  fuzzing::WriteBytes(path, content);
  const auto fullSize = static_cast<std::uint32_t>(content.size() + 16);

  std::vector<Entry> entries;
  const std::vector<std::string> sections = ReadList(nullptr, listSize, fullSize, path);
  for (std::size_t s = 0; s < sections.size() && s < kMaxSections; ++s) {
    const std::string& section = sections[s];
    const std::vector<std::string> keys = ReadList(section.c_str(), listSize, fullSize, path);
    for (std::size_t k = 0; k < keys.size() && k < kMaxKeys; ++k) {
      const std::string full = ReadValue(section, keys[k], fullSize, path);
      const std::string cut = ReadValue(section, keys[k], valueSize, path);
      FUZZ_CHECK(cut == full.substr(0, cut.size()));
      FUZZ_CHECK(valueSize == 0 || cut.size() == std::min<std::size_t>(full.size(), valueSize - 1));
      platform::GetPrivateProfileIntA(section.c_str(), keys[k].c_str(), -1, path.c_str());
      entries.push_back(Entry{section, keys[k], full});
    }
  }

  // Write into an existing key, a new key of an existing section, or a new section.
  std::string section = "FuzzSection";
  std::string key = "FuzzKey";
  // A name listed from a file with zero bytes may be only the part before a zero, which no
  // lookup can address (names are cut at the zero, and blanks other than spaces that follow it
  // are trimmed from headers but not from arguments): such files get a write to a new section.
  const bool namesAddressable = content.find('\0') == std::string_view::npos;
  if (namesAddressable && !entries.empty() && writeChoice % 3 == 0) {
    const Entry& target = entries[writeChoice / 3 % entries.size()];
    section = target.section;
    key = target.key;
  } else if (namesAddressable && !sections.empty() && writeChoice % 3 == 1) {
    section = sections[writeChoice / 3 % sections.size()];
  }
  const std::string value = "v" + std::to_string(valueChoice) + "-w";
  FUZZ_CHECK(platform::WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(),
                                                  path.c_str()) == 1);
  const auto afterSize = static_cast<std::uint32_t>(fullSize + section.size() + key.size() + 64);
  FUZZ_CHECK(ReadValue(section, key, afterSize, path) == value);

  // Every other entry reads as before.
  for (const Entry& entry : entries) {
    if (SameName(entry.section, section) && SameName(entry.key, key)) continue;
    FUZZ_CHECK(ReadValue(entry.section, entry.key, afterSize, path) == entry.value);
  }
  return 0;
}
