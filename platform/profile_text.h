// Internal to platform/: the profile (INI) text as Windows reads it, and the edits a write makes.
// No I/O here: the text comes in as bytes and edits come back as the new bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::internal {

enum class LineKind { blank, section, comment, entry, other };

// One line of the file: [begin, end) is its text, [end, next) its line end (empty on the last
// line when the file does not end with one).
struct ProfileLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  LineKind kind = LineKind::blank;
  std::string_view name;   // section name, or the key of an entry (trimmed)
  std::string_view value;  // the value of an entry (trimmed, quotes kept)
};

class ProfileText {
 public:
  explicit ProfileText(std::string_view bytes);

  const std::vector<ProfileLine>& lines() const { return lines_; }
  // Index of the first header of `section` (already trimmed by the caller); none when missing.
  std::optional<std::size_t> findSection(std::string_view section) const;
  // Index of the first entry `key` in the section whose header is at `sectionIndex`.
  std::optional<std::size_t> findKey(std::size_t sectionIndex, std::string_view key) const;
  // One past the last line of the section whose header is at `sectionIndex`.
  std::size_t sectionEnd(std::size_t sectionIndex) const;

  std::vector<std::string_view> sectionNames() const;
  // The keys of the entries with '=' of the section, every copy, in file order.
  std::vector<std::string_view> keyNames(std::size_t sectionIndex) const;

 private:
  std::string_view bytes_;
  std::vector<ProfileLine> lines_;
};

// Single-pass lookups over the bytes with the same rules as ProfileText, building no line table:
// what an uncached read uses. `section` and `key` are already trimmed by the caller.
// The value of the first `key` in the first `section` (trimmed, quotes kept); none when missing.
std::optional<std::string_view> ScanValue(std::string_view bytes, std::string_view section,
                                          std::string_view key);
std::vector<std::string_view> ScanSectionNames(std::string_view bytes);
// The key names of the first `section`; none when the section is missing.
std::optional<std::vector<std::string_view>> ScanKeyNames(std::string_view bytes,
                                                          std::string_view section);
bool ScanHasSection(std::string_view bytes, std::string_view section);

// A file parsed once into hash indexes, for files read many times (the read cache): the same
// answers as the Scan functions, in time independent of the file's size. Owns its bytes.
class IndexedProfile {
 public:
  explicit IndexedProfile(std::string bytes);
  IndexedProfile(const IndexedProfile&) = delete;
  IndexedProfile& operator=(const IndexedProfile&) = delete;

  std::optional<std::string_view> value(std::string_view section, std::string_view key) const;
  const std::vector<std::string_view>& sectionNames() const { return sectionNames_; }
  std::optional<std::vector<std::string_view>> keyNames(std::string_view section) const;
  bool hasSection(std::string_view section) const;
  // Bytes held, indexes included (roughly), for the cache's budget.
  std::size_t footprint() const { return footprint_; }

 private:
  struct Section {
    std::vector<std::string_view> keys;                        // every copy, in file order
    std::unordered_map<std::string, std::string_view> values;  // lower-case key -> first value
  };
  const Section* find(std::string_view section) const;

  std::string bytes_;
  std::vector<std::string_view> sectionNames_;
  std::unordered_map<std::string, Section> sections_;  // lower-case name -> first occurrence
  std::size_t footprint_ = 0;
};

// Section and key arguments lose leading and trailing spaces (only 0x20), as on Windows.
std::string_view TrimSpaces(std::string_view name);
// A value as a lookup returns it: one pair of matching outer quotes removed.
std::string_view Unquote(std::string_view value);

enum class EditKind {
  setValue,       // replace the key's value in place, or add the key (and the section)
  deleteKey,      // remove the key's first line
  deleteSection,  // remove the header and the entries of the section, keeping its comments
  ensureSection,  // add an empty section when it is missing
};

// The change a write makes. Names are already trimmed of spaces.
struct ProfileEdit {
  EditKind kind = EditKind::setValue;
  std::string_view section{};
  std::string_view key{};
  std::string_view value{};
};

// The new text, or none when the edit leaves the text as it is: also when the key to set holds
// exactly the value already (trimmed as a read trims it, quotes kept).
std::optional<std::string> ApplyProfileEdit(std::string_view bytes, const ProfileEdit& edit);

}  // namespace platform::internal
