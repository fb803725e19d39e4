// String-table resources: the compiled-in UTF-8 table sources parsed into tables by language key.
#include "platform/resources.h"

#include "platform/ascii.h"

#include <algorithm>
#include <cstdlib>

namespace platform {
namespace {

// Windows string ids are 16-bit; larger ids in a source are ignored rather than grown into.
constexpr unsigned kMaxStringId = 65535;
constexpr unsigned kBlockSize = 16;

// Parses "digits" into *id; false for anything else (sign, blanks, empty, too large).
bool ParseId(std::string_view digits, unsigned* id) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kMaxStringId) return false;
  *id = value;
  return true;
}

void ParseSource(std::string_view source, std::vector<std::string>* entries) {
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  while (!source.empty()) {
    std::size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    // Only the line break goes: trailing blanks are part of the text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    unsigned id = 0;
    if (equals == std::string_view::npos || !ParseId(line.substr(0, equals), &id)) continue;
    if (entries->size() <= id) entries->resize(id + 1);
    (*entries)[id] = std::string(line.substr(equals + 1));
  }
}

}  // namespace

StringTableSet::StringTableSet(const StringTableSource* sources) {
  for (const StringTableSource* source = sources; source != nullptr && source->languageKey != 0;
       ++source) {
    auto table = std::find_if(tables_.begin(), tables_.end(),
                              [&](const Table& t) { return t.languageKey == source->languageKey; });
    if (table == tables_.end()) {
      tables_.push_back(Table{source->languageKey, {}});
      table = tables_.end() - 1;
    }
    ParseSource(std::string_view(reinterpret_cast<const char*>(source->bytes), source->size),
                &table->entries);
  }
}

std::vector<unsigned> StringTableSet::ids(std::uint16_t languageKey) const {
  std::vector<unsigned> found;
  for (const Table& table : tables_) {
    if (table.languageKey != languageKey) continue;
    for (std::size_t id = 0; id < table.entries.size(); ++id) {
      if (!table.entries[id].empty()) found.push_back(static_cast<unsigned>(id));
    }
  }
  return found;
}

ResourceLookup StringTableSet::find(std::uint16_t languageKey, unsigned id,
                                    std::string_view* text) const {
  *text = {};
  if (languageKey == 0) languageKey = DefaultLanguageKey();
  auto table = std::find_if(tables_.begin(), tables_.end(),
                            [&](const Table& t) { return t.languageKey == languageKey; });
  if (table == tables_.end()) return ResourceLookup::blockMissing;
  // As on Windows, a block of 16 ids exists when at least one of its strings is non-empty; an
  // empty entry inside an existing block is found with an empty text.
  const std::vector<std::string>& entries = table->entries;
  std::size_t first = id / kBlockSize * kBlockSize;
  std::size_t last = std::min<std::size_t>(first + kBlockSize, entries.size());
  bool blockPresent = false;
  for (std::size_t i = first; i < last; ++i) {
    if (!entries[i].empty()) {
      blockPresent = true;
      break;
    }
  }
  if (!blockPresent) return ResourceLookup::blockMissing;
  if (id < entries.size()) *text = entries[id];
  return ResourceLookup::found;
}

const StringTableSet& CompiledStringTables() {
  static const StringTableSet tables(kStringTableSources);
  return tables;
}

ResourceLookup FindStringResource(std::uint16_t languageKey, unsigned id, std::string_view* text) {
  return CompiledStringTables().find(languageKey, id, text);
}

std::uint16_t DefaultLanguageKey() {
  struct LocaleKey {
    const char* prefix;
    std::uint16_t key;
  };
  static constexpr LocaleKey kLocaleKeys[] = {
      {"de", 7}, {"en", 9}, {"es", 10}, {"fr", 12}, {"ja", 17}, {"nl", 19}, {"pt", 22}, {"sv", 29},
  };
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  if (locale == nullptr) return 9;
  // "de_DE.UTF-8", "de.UTF-8", "de@euro", "de": the language is the first two letters, not
  // followed by a third ("deu" is no match).
  std::string_view value(locale);
  if (value.size() < 2 || (value.size() > 2 && IsAsciiLetter(value[2]))) return 9;
  const std::string language{AsciiLower(value[0]), AsciiLower(value[1])};
  for (const LocaleKey& entry : kLocaleKeys) {
    if (language == entry.prefix) return entry.key;
  }
  return 9;
}

}  // namespace platform
