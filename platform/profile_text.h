// Internal to platform/: the profile (INI) text as Windows reads it, and the edits a write makes.
// No I/O here: the text comes in as bytes and edits come back as the new bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The new text, or none when the edit leaves the text as it is.
std::optional<std::string> ApplyProfileEdit(std::string_view bytes, const ProfileEdit& edit);

}  // namespace platform::internal
