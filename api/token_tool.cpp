// nvkqdx-token: makes, lists and revokes the tokens that open the agent's API and metrics.
#include <cstdio>
#include <string>
#include <vector>

#include "api/token_store.h"
#include "api/utc_time.h"
#include "nvkqdx_version.h"

namespace {

constexpr const char* kSynopsis =
    "usage: nvkqdx-token create NAME\n"
    "       nvkqdx-token list\n"
    "       nvkqdx-token revoke NAME\n"
    "       nvkqdx-token --help | --version\n";

constexpr const char* kDescription =
    "\n"
    "  create NAME  makes a token for NAME (1 to 64 letters, digits, '.', '_', '-') and prints\n"
    "               it once, alone on the last line of standard output\n"
    "  list         prints each token's name and when it was made\n"
    "  revoke NAME  removes the token; the agent refuses it from the next request on\n"
    "\n"
    "The agent's JSON API (/api/v1/) and metrics (/metrics) answer requests that carry\n"
    "\"Authorization: Bearer TOKEN\". Only a keyed hash of each token is kept, in\n"
    "$NVKQDX_SYSTEM_ROOT/api-tokens (default /var/lib/nvkqdx/api-tokens, mode 0600).\n";

// Exits with 2 for wrong usage, apart from 1 for a failed command.
int Usage() {
  std::fputs(kSynopsis, stderr);
  return 2;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "nvkqdx-token: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each command below matches an exact argument count, so extra arguments fall through to Usage.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(kSynopsis, stdout);
    std::fputs(kDescription, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("nvkqdx-token %s\n", nvkqdx::kVersionDescription);
    return 0;
  }
  if (args.size() == 2 && args[0] == "create") {
    const api::CreatedToken created = api::CreateToken(args[1]);
    if (!created.error.empty()) return Fail(created.error);
    // The notice goes to standard error and only the token goes to standard output, so a script
    // capturing output gets the token alone.
    std::fprintf(stderr, "nvkqdx-token: token \"%s\" made; it is shown only now:\n",
                 args[1].c_str());
    std::printf("%s\n", created.token.c_str());
    // The token cannot be shown again once stored, so a failed flush of standard output exits with
    // 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "revoke") {
    const std::string error = api::RevokeToken(args[1]);
    return error.empty() ? 0 : Fail(error);
  }
  if (args.size() == 1 && args[0] == "list") {
    std::vector<api::TokenEntry> tokens;
    const std::string error = api::ListTokens(&tokens);
    if (!error.empty()) return Fail(error);
    for (const api::TokenEntry& entry : tokens) {
      // The name and the creation time are separated by a tab, the time as ISO 8601 in UTC.
      std::printf("%s\t%s\n", entry.name.c_str(), api::UtcTimeText(entry.created).c_str());
    }
    return 0;
  }
  return Usage();
}
