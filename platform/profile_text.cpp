// Profile (INI) text: parsing with the Windows rules, and the line edits of a write.
#include "platform/profile_text.h"

#include "platform/ascii.h"

namespace platform::internal {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Classifies one line's text (without its line end).
void Classify(std::string_view text, ProfileLine* line) {
  const std::string_view trimmed = TrimBlanks(text);
  if (trimmed.empty()) {
    line->kind = LineKind::blank;
  } else if (trimmed.front() == '[') {
    // The name runs to the first ']' (or the end of the line); the rest of the line is ignored.
    std::string_view name = trimmed.substr(1);
    name = name.substr(0, name.find(']'));
    line->kind = LineKind::section;
    line->name = TrimBlanks(name);
  } else if (trimmed.front() == ';') {
    line->kind = LineKind::comment;
  } else if (const std::size_t equals = trimmed.find('='); equals != std::string_view::npos) {
    line->kind = LineKind::entry;
    line->name = TrimBlanks(trimmed.substr(0, equals));
    line->value = TrimBlanks(trimmed.substr(equals + 1));
  } else {
    line->kind = LineKind::other;
    line->name = trimmed;
  }
}

// Where the line starting at `begin` ends: CR LF, CR alone and LF alone all end a line.
void FindLineEnd(std::string_view bytes, ProfileLine* line) {
  std::size_t end = line->begin;
  while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
  line->end = end;
  if (end == bytes.size()) {
    line->next = end;
  } else if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') {
    line->next = end + 2;
  } else {
    line->next = end + 1;
  }
}

// Walks the lines one at a time, each classified as ProfileText's table holds it.
class LineCursor {
 public:
  explicit LineCursor(std::string_view bytes) : bytes_(bytes) {}
  bool next(ProfileLine* line) {
    if (at_ >= bytes_.size()) return false;
    *line = ProfileLine{};
    line->begin = at_;
    FindLineEnd(bytes_, line);
    Classify(bytes_.substr(line->begin, line->end - line->begin), line);
    at_ = line->next;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Moves the cursor past the first header of `section`; false when there is none.
bool SkipToSection(LineCursor* cursor, std::string_view section) {
  ProfileLine line;
  while (cursor->next(&line)) {
    if (line.kind == LineKind::section && EqualsIgnoringCase(line.name, section)) return true;
  }
  return false;
}

std::string LowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool HoldsEntry(const ProfileLine& line) {
  return line.kind == LineKind::entry || line.kind == LineKind::other;
}

std::string EntryLine(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line.append(value);
  line.append(kLineEnd);
  return line;
}

std::string HeaderLine(std::string_view section) {
  std::string line = "[";
  line.append(section);
  line += ']';
  line.append(kLineEnd);
  return line;
}

// Appends `lines` at the end, first ending an unterminated last line.
std::string AppendAtEnd(std::string_view bytes, std::string_view lines) {
  std::string result(bytes);
  if (!result.empty() && result.back() != '\n' && result.back() != '\r') result.append(kLineEnd);
  result.append(lines);
  return result;
}

// Inserts `lines` after `line`, first ending it when it has no line end.
std::string InsertAfter(std::string_view bytes, const ProfileLine& line, std::string_view lines) {
  std::string result(bytes.substr(0, line.next));
  if (line.next == line.end) result.append(kLineEnd);
  result.append(lines);
  result.append(bytes.substr(line.next));
  return result;
}

std::string ReplaceLine(std::string_view bytes, const ProfileLine& line,
                        std::string_view replacement) {
  std::string result(bytes.substr(0, line.begin));
  result.append(replacement);
  result.append(bytes.substr(line.next));
  return result;
}

std::optional<std::string> SetValue(std::string_view bytes, const ProfileText& text,
                                    const ProfileEdit& edit) {
  const std::optional<std::size_t> header = text.findSection(edit.section);
  if (!header) {
    return AppendAtEnd(bytes, HeaderLine(edit.section) + EntryLine(edit.key, edit.value));
  }
  const auto& lines = text.lines();
  if (const std::optional<std::size_t> found = text.findKey(*header, edit.key)) {
    // A key that holds the value already is left as it stands, spacing and line end included:
    // a read gives the same value either way, and a file rewritten on every unchanged write
    // would wear a new inode and time for nothing.
    if (lines[*found].value == edit.value) return std::nullopt;
    // The spelling of the key as found in the file is kept.
    return ReplaceLine(bytes, lines[*found], EntryLine(lines[*found].name, edit.value));
  }
  // A new key goes after the last entry, so it lands before trailing comments.
  std::size_t after = *header;
  const std::size_t end = text.sectionEnd(*header);
  for (std::size_t i = *header + 1; i < end; ++i) {
    if (HoldsEntry(lines[i])) after = i;
  }
  return InsertAfter(bytes, lines[after], EntryLine(edit.key, edit.value));
}

std::optional<std::string> DeleteKey(std::string_view bytes, const ProfileText& text,
                                     const ProfileEdit& edit) {
  const std::optional<std::size_t> header = text.findSection(edit.section);
  if (!header) return std::nullopt;
  const std::optional<std::size_t> found = text.findKey(*header, edit.key);
  if (!found) return std::nullopt;
  return ReplaceLine(bytes, text.lines()[*found], "");
}

// Removes the header and the entries; comment and blank lines inside the section stay.
std::optional<std::string> DeleteSection(std::string_view bytes, const ProfileText& text,
                                         const ProfileEdit& edit) {
  const std::optional<std::size_t> header = text.findSection(edit.section);
  if (!header) return std::nullopt;
  const auto& lines = text.lines();
  std::string result(bytes.substr(0, lines[*header].begin));
  const std::size_t end = text.sectionEnd(*header);
  for (std::size_t i = *header + 1; i < end; ++i) {
    if (HoldsEntry(lines[i])) continue;
    result.append(bytes.substr(lines[i].begin, lines[i].next - lines[i].begin));
  }
  if (end < lines.size()) result.append(bytes.substr(lines[end].begin));
  return result;
}

std::optional<std::string> EnsureSection(std::string_view bytes, const ProfileText& text,
                                         const ProfileEdit& edit) {
  if (text.findSection(edit.section)) return std::nullopt;
  return AppendAtEnd(bytes, HeaderLine(edit.section));
}

}  // namespace

ProfileText::ProfileText(std::string_view bytes) : bytes_(bytes) {
  LineCursor cursor(bytes_);
  ProfileLine line;
  while (cursor.next(&line)) lines_.push_back(line);
}

std::optional<std::size_t> ProfileText::findSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == LineKind::section && EqualsIgnoringCase(lines_[i].name, section)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> ProfileText::findKey(std::size_t sectionIndex,
                                                std::string_view key) const {
  const std::size_t end = sectionEnd(sectionIndex);
  for (std::size_t i = sectionIndex + 1; i < end; ++i) {
    if (lines_[i].kind == LineKind::entry && EqualsIgnoringCase(lines_[i].name, key)) return i;
  }
  return std::nullopt;
}

std::size_t ProfileText::sectionEnd(std::size_t sectionIndex) const {
  std::size_t i = sectionIndex + 1;
  while (i < lines_.size() && lines_[i].kind != LineKind::section) ++i;
  return i;
}

std::vector<std::string_view> ProfileText::sectionNames() const {
  std::vector<std::string_view> names;
  for (const ProfileLine& line : lines_) {
    if (line.kind == LineKind::section) names.push_back(line.name);
  }
  return names;
}

std::vector<std::string_view> ProfileText::keyNames(std::size_t sectionIndex) const {
  std::vector<std::string_view> names;
  const std::size_t end = sectionEnd(sectionIndex);
  for (std::size_t i = sectionIndex + 1; i < end; ++i) {
    if (lines_[i].kind == LineKind::entry) names.push_back(lines_[i].name);
  }
  return names;
}

std::optional<std::string_view> ScanValue(std::string_view bytes, std::string_view section,
                                          std::string_view key) {
  LineCursor cursor(bytes);
  if (!SkipToSection(&cursor, section)) return std::nullopt;
  ProfileLine line;
  while (cursor.next(&line) && line.kind != LineKind::section) {
    if (line.kind == LineKind::entry && EqualsIgnoringCase(line.name, key)) return line.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> ScanSectionNames(std::string_view bytes) {
  std::vector<std::string_view> names;
  LineCursor cursor(bytes);
  ProfileLine line;
  while (cursor.next(&line)) {
    if (line.kind == LineKind::section) names.push_back(line.name);
  }
  return names;
}

std::optional<std::vector<std::string_view>> ScanKeyNames(std::string_view bytes,
                                                          std::string_view section) {
  LineCursor cursor(bytes);
  if (!SkipToSection(&cursor, section)) return std::nullopt;
  std::vector<std::string_view> names;
  ProfileLine line;
  while (cursor.next(&line) && line.kind != LineKind::section) {
    if (line.kind == LineKind::entry) names.push_back(line.name);
  }
  return names;
}

bool ScanHasSection(std::string_view bytes, std::string_view section) {
  LineCursor cursor(bytes);
  return SkipToSection(&cursor, section);
}

IndexedProfile::IndexedProfile(std::string bytes) : bytes_(std::move(bytes)) {
  LineCursor cursor(bytes_);
  ProfileLine line;
  // Entries before the first header, and under a repeated header, are never found by a lookup.
  Section* current = nullptr;
  std::size_t entries = 0;
  while (cursor.next(&line)) {
    if (line.kind == LineKind::section) {
      sectionNames_.push_back(line.name);
      const auto [at, added] = sections_.try_emplace(LowerCopy(line.name));
      current = added ? &at->second : nullptr;
    } else if (line.kind == LineKind::entry && current != nullptr) {
      current->keys.push_back(line.name);
      current->values.try_emplace(LowerCopy(line.name), line.value);
      ++entries;
    }
  }
  // The bytes, and per name a view, a hash node and the lower-case copy.
  footprint_ = bytes_.size() + (sectionNames_.size() + entries) * 96 + sizeof(*this);
}

const IndexedProfile::Section* IndexedProfile::find(std::string_view section) const {
  const auto found = sections_.find(LowerCopy(section));
  return found == sections_.end() ? nullptr : &found->second;
}

std::optional<std::string_view> IndexedProfile::value(std::string_view section,
                                                      std::string_view key) const {
  const Section* found = find(section);
  if (found == nullptr) return std::nullopt;
  const auto entry = found->values.find(LowerCopy(key));
  if (entry == found->values.end()) return std::nullopt;
  return entry->second;
}

std::optional<std::vector<std::string_view>> IndexedProfile::keyNames(
    std::string_view section) const {
  const Section* found = find(section);
  if (found == nullptr) return std::nullopt;
  return found->keys;
}

bool IndexedProfile::hasSection(std::string_view section) const {
  return find(section) != nullptr;
}

std::string_view TrimSpaces(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::optional<std::string> ApplyProfileEdit(std::string_view bytes, const ProfileEdit& edit) {
  const ProfileText text(bytes);
  switch (edit.kind) {
    case EditKind::setValue:
      return SetValue(bytes, text, edit);
    case EditKind::deleteKey:
      return DeleteKey(bytes, text, edit);
    case EditKind::deleteSection:
      return DeleteSection(bytes, text, edit);
    case EditKind::ensureSection:
      return EnsureSection(bytes, text, edit);
  }
  return std::nullopt;
}

}  // namespace platform::internal
