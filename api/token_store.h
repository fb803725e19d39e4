// The API's access tokens: the file "<system directory>/api-tokens" (mode 0600) holding a random
// hash key and, for each token, its name, its keyed hash and when it was made. A token itself is
// never stored: it is shown once when it is made (nvkqdx-token) and checked by its hash.
//
// The file's text:
//   # comment lines and blank lines
//   key <64 hexadecimal digits>
//   token <name> <64 hexadecimal digits> <seconds since 1970-01-01 UTC>
// The key is made with the file, so the same token given to several machines has a different
// hash on each. Writers (the tool) hold a lock file beside it and replace it whole; the agent
// reads it without a lock and again whenever it has changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/keyed_hash.h"

namespace api {

inline constexpr const char* kTokenFileName = "api-tokens";
// "nvkq_" and 64 lower-case hexadecimal digits: 32 random bytes.
inline constexpr std::string_view kTokenPrefix = "nvkq_";
inline constexpr std::size_t kTokenRandomBytes = 32;
inline constexpr std::size_t kMaxTokens = 1000;
inline constexpr std::size_t kMaxTokenNameLength = 64;
// More than kMaxTokens lines could fill; a larger file is refused unread.
inline constexpr std::uint64_t kMaxTokenFileSize = 256 * 1024;

struct TokenEntry {
  std::string name;
  platform::KeyedHash hash{};
  std::int64_t created = 0;
};

struct TokenFile {
  platform::HashKey key{};
  std::vector<TokenEntry> tokens;
};

// The token file of the system directory (NVKQDX_SYSTEM_ROOT).
std::string TokenFilePath();
// 1 to 64 characters, each a letter, a digit, ".", "_" or "-".
bool IsValidTokenName(std::string_view name);
// The shape of a token as CreateToken makes it.
bool IsWellFormedToken(std::string_view token);

// The file's content; none (with `error` saying which line is wrong) for a damaged text.
std::optional<TokenFile> ParseTokenFile(std::string_view text, std::string* error);
std::string FormatTokenFile(const TokenFile& file);

// What the tool does. Each returns an empty error on success.
struct CreatedToken {
  std::string token;  // shown once, never stored
  std::string error;
};
[[nodiscard]] CreatedToken CreateToken(std::string_view name);
[[nodiscard]] std::string RevokeToken(std::string_view name);
[[nodiscard]] std::string ListTokens(std::vector<TokenEntry>* tokens);

// The agent's check of a presented token against the file, read again whenever it changes.
// A missing file accepts nothing; so does a damaged one, or one that another user could have
// written, which problem() then describes (once per change of the file, for the log).
class TokenChecker {
 public:
  explicit TokenChecker(std::string path) : path_(std::move(path)) {}

  // True when `token` is one of the file's tokens. Safe from several threads.
  [[nodiscard]] bool accepts(std::string_view token);
  // What was wrong with the file when it was last read and not yet reported; emptied by the call.
  std::string takeProblem();

 private:
  std::shared_ptr<const TokenFile> current();

  std::string path_;
  std::mutex mutex_;  // guards the members below
  bool read_ = false;
  std::optional<platform::FileIdentity> identity_;
  std::shared_ptr<const TokenFile> file_;
  std::string problem_;
};

}  // namespace api
