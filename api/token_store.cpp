// The token file: its text, the tool's changes under the lock, and the agent's check.
#include "api/token_store.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/file_lock.h"
#include "platform/random.h"

namespace api {

namespace {

// Written at the top of every file that FormatTokenFile produces. ParseTokenFile skips both lines
// because each begins with "#", so rewriting a file keeps exactly one header.
constexpr const char* kFileHeader =
    "# API tokens of nvkqdxag, kept by nvkqdx-token: a hash key, then one line per token\n"
    "# (name, keyed hash, seconds since 1970). The tokens themselves are not stored.\n";

// Writes two lower-case digits per byte, high nibble first. Byte 0x3A gives "3a", so 32 bytes give
// the 64 characters that FromHex and IsWellFormedToken expect.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// Only lower-case digits count, as Hex writes them: 'A' returns -1, so a key, hash or token in
// upper case is refused.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
bool FromHex(std::string_view text, std::array<unsigned char, N>* bytes) {
  // The text must be exactly two digits per byte: for a 32-byte array that is 64 characters, no
  // more and no fewer.
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*bytes)[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// Splits on runs of spaces and tabs and drops empty pieces, so "  token \t a" gives two words. The
// views point into `line`'s text.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

std::optional<std::int64_t> ParseSeconds(std::string_view text) {
  // Allows digits only, with no sign. At most 18 digits keeps value * 10 + 9 below the int64
  // limit, since 18 nines is under 9.22e18.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Seconds since 1970 by the system clock: the creation time stored with each new token.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file as it stands: none and no error when it does not exist.
std::optional<TokenFile> ReadTokenFile(const std::string& path, std::string* error) {
  const std::optional<std::uint64_t> size = platform::FileSize(path);
  // A size that cannot be read counts as no file. It returns none and leaves `error` untouched,
  // and callers tell this apart from a failure by the empty error.
  if (!size) return std::nullopt;
  // The size is checked before reading, so an oversized file is refused without being loaded.
  if (*size > kMaxTokenFileSize) {
    *error = path + ": larger than " + std::to_string(kMaxTokenFileSize) + " bytes";
    return std::nullopt;
  }
  const std::optional<std::string> text = platform::ReadWholeFile(path);
  if (!text) {
    *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string reason;
  std::optional<TokenFile> file = ParseTokenFile(*text, &reason);
  if (!file) *error = path + ": " + reason;
  return file;
}

// Runs `change` on the file (a new one with a fresh key when it does not exist) under the lock
// and writes the result back whole. `change` returns an error to leave the file as it was.
template <typename Change>
std::string ChangeTokenFile(Change change) {
  const std::string path = TokenFilePath();
  // The directory is made first because the lock file lives in it beside the token file.
  if (platform::MakeDirectories(platform::SystemRoot()) != 1) {
    return "cannot create " + platform::SystemRoot() + ": " + std::strerror(errno);
  }
  // The read, the change and the write below all run while `lock` is held, so two runs of the tool
  // cannot both start from the old file and lose one change.
  const platform::FileLock lock = platform::FileLock::Acquire(path + ".lock");
  if (!lock.held()) return "cannot lock " + path + ".lock: " + std::strerror(errno);
  std::string error;
  std::optional<TokenFile> file = ReadTokenFile(path, &error);
  // A damaged or oversized file stops the change instead of being replaced by a fresh one, which
  // would drop its key and every token.
  if (!error.empty()) return error;
  if (!file) {
    // A missing file becomes an empty one with a new random key. It is written only if `change`
    // succeeds, so a failed create leaves no file behind.
    file.emplace();
    if (platform::FillRandomBytes(file->key.data(), file->key.size()) != 1) {
      return "no random bytes for the hash key";
    }
  }
  error = change(*file);
  if (!error.empty()) return error;
  // The file is replaced whole with mode 0600, since the agent reads it without taking the lock.
  if (!platform::WriteFileAtomically(path, FormatTokenFile(*file), 0600)) {
    return "cannot write " + path + ": " + std::strerror(errno);
  }
  return std::string();
}

}  // namespace

std::string TokenFilePath() {
  return platform::SystemRoot() + "/" + kTokenFileName;
}

bool IsValidTokenName(std::string_view name) {
  // The length limit is kMaxTokenNameLength (64). The character set keeps a name to one word, so a
  // name can never split a "token" line.
  if (name.empty() || name.size() > kMaxTokenNameLength) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsWellFormedToken(std::string_view token) {
  // kTokenPrefix plus two digits per random byte gives 5 + 64 = 69 characters.
  if (token.size() != kTokenPrefix.size() + 2 * kTokenRandomBytes ||
      token.substr(0, kTokenPrefix.size()) != kTokenPrefix) {
    return false;
  }
  for (const char c : token.substr(kTokenPrefix.size())) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

std::optional<TokenFile> ParseTokenFile(std::string_view text, std::string* error) {
  TokenFile file;
  bool haveKey = false;
  int lineNumber = 0;
  // A last line without a trailing newline is still read, and a '\r' before the newline is
  // dropped, so CRLF files parse.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When there is no further newline, `end` is npos and the rest of the text is consumed as the
    // final line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> words = Words(line);
    // A line is a comment only when its first word begins with "#". "key <hex> # note" has three
    // words and is refused.
    if (words.empty() || words.front().front() == '#') continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (words.front() == "key") {
      // A second "key" line is an error, not an override.
      if (haveKey || words.size() != 2 || !FromHex(words[1], &file.key)) {
        *error = where + "expected one key of 64 hexadecimal digits";
        return std::nullopt;
      }
      haveKey = true;
    } else if (words.front() == "token") {
      TokenEntry entry;
      const std::optional<std::int64_t> created =
          words.size() == 4 ? ParseSeconds(words[3]) : std::nullopt;
      if (words.size() != 4 || !IsValidTokenName(words[1]) || !FromHex(words[2], &entry.hash) ||
          !created) {
        *error = where + "expected \"token NAME HASH SECONDS\"";
        return std::nullopt;
      }
      entry.name = words[1];
      entry.created = *created;
      // Names must be unique: RevokeToken and CreateToken find a token by name alone.
      for (const TokenEntry& other : file.tokens) {
        if (other.name == entry.name) {
          *error = where + "a second token named " + entry.name;
          return std::nullopt;
        }
      }
      // The count is checked before the push, so the 1000th token is accepted and the 1001st
      // refused.
      if (file.tokens.size() >= kMaxTokens) {
        *error = where + "more than " + std::to_string(kMaxTokens) + " tokens";
        return std::nullopt;
      }
      file.tokens.push_back(std::move(entry));
    } else {
      *error = where + "unknown line \"" + std::string(words.front()) + "\"";
      return std::nullopt;
    }
  }
  // The key is checked only at the end, so it may follow the token lines. A file of tokens without
  // a key is refused.
  if (!haveKey) {
    *error = "no hash key";
    return std::nullopt;
  }
  return file;
}

std::string FormatTokenFile(const TokenFile& file) {
  // The result always parses back: the header lines are comments, and the key line comes before
  // the tokens.
  std::string text = kFileHeader;
  text += "key " + Hex(file.key.data(), file.key.size()) + "\n";
  for (const TokenEntry& entry : file.tokens) {
    text += "token " + entry.name + " " + Hex(entry.hash.data(), entry.hash.size()) + " " +
            std::to_string(entry.created) + "\n";
  }
  return text;
}

CreatedToken CreateToken(std::string_view name) {
  CreatedToken created;
  // The name is checked before the lock is taken, so a bad name touches no file.
  if (!IsValidTokenName(name)) {
    created.error = "a token name is 1 to 64 letters, digits, \".\", \"_\" or \"-\"";
    return created;
  }
  // The lambda fills `created.token` itself, because ChangeTokenFile passes back only an error.
  created.error = ChangeTokenFile([&](TokenFile& file) -> std::string {
    for (const TokenEntry& entry : file.tokens) {
      if (entry.name == name) {
        return "a token named " + std::string(name) + " exists; revoke it first";
      }
    }
    if (file.tokens.size() >= kMaxTokens) {
      return "the file holds " + std::to_string(kMaxTokens) + " tokens already";
    }
    unsigned char random[kTokenRandomBytes];
    if (platform::FillRandomBytes(random, sizeof random) != 1) return "no random bytes for a token";
    // The token is the prefix plus 64 hex digits, the shape IsWellFormedToken checks.
    std::string token = std::string(kTokenPrefix) + Hex(random, sizeof random);
    TokenEntry entry;
    entry.name = name;
    entry.created = Now();
    // Only this hash, made with the file's own key, is stored. The token text leaves this function
    // and is never written.
    if (!platform::HashWithKey(file.key, token, &entry.hash)) {
      return "the hashing library cannot be initialised";
    }
    file.tokens.push_back(std::move(entry));
    created.token = std::move(token);
    return std::string();
  });
  // If writing the file failed after the lambda set the token, it is cleared, so a token that was
  // never stored is never printed.
  if (!created.error.empty()) created.token.clear();
  return created;
}

std::string RevokeToken(std::string_view name) {
  return ChangeTokenFile([&](TokenFile& file) -> std::string {
    // Returns right after erase, so the invalidated iterator is never advanced. Names are unique,
    // so at most one entry matches.
    for (auto entry = file.tokens.begin(); entry != file.tokens.end(); ++entry) {
      if (entry->name == name) {
        file.tokens.erase(entry);
        return std::string();
      }
    }
    return "no token named " + std::string(name);
  });
}

std::string ListTokens(std::vector<TokenEntry>* tokens) {
  std::string error;
  const std::optional<TokenFile> file = ReadTokenFile(TokenFilePath(), &error);
  tokens->clear();
  // A missing file yields an empty list and an empty error; a damaged one yields an empty list and
  // its error.
  if (file) *tokens = file->tokens;
  return error;
}

std::shared_ptr<const TokenFile> TokenChecker::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<platform::FileIdentity> identity =
      platform::IdentifyFile(platform::kCurrentDirectoryFd, path_);
  // The file is re-read only when its identity changes. A failed read is cached too, so a damaged
  // file is reported once per change rather than on every request.
  if (read_ && identity == identity_) return file_;
  // `read_` makes the first call read even when the file is missing; later calls with it still
  // missing return the cached null.
  read_ = true;
  identity_ = identity;
  // `file_` is emptied first, so every early return below leaves nothing to accept.
  file_.reset();
  if (!identity) return file_;
  // Whoever can write the file can give themselves a token.
  if (std::string reason = platform::UntrustedFileReason(path_); !reason.empty()) {
    problem_ = "not using the API tokens: " + reason;
    return file_;
  }
  std::string error;
  if (std::optional<TokenFile> file = ReadTokenFile(path_, &error)) {
    file_ = std::make_shared<const TokenFile>(std::move(*file));
  } else if (!error.empty()) {
    problem_ = "not using the API tokens: " + error;
  }
  return file_;
}

bool TokenChecker::accepts(std::string_view token) {
  // The shared pointer keeps this file alive for the whole check, even if another thread swaps
  // `file_` in current().
  const std::shared_ptr<const TokenFile> file = current();
  // A token of the wrong shape is refused before any hashing.
  if (file == nullptr || !IsWellFormedToken(token)) return false;
  platform::KeyedHash hash;
  if (!platform::HashWithKey(file->key, token, &hash)) return false;
  bool found = false;
  // Every entry is compared, so the time taken does not tell which one matched.
  for (const TokenEntry& entry : file->tokens)
    found = platform::EqualHashes(entry.hash, hash) || found;
  return found;
}

std::string TokenChecker::takeProblem() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the problem and leaves it empty, so each problem is reported once.
  return std::exchange(problem_, std::string());
}

}  // namespace api
