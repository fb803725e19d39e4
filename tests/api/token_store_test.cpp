// The token file and nvkqdx-token: what a file may hold, tokens made, listed and revoked (also
// by several writers at once), and the agent's check, which sees every change of the file.
#include "api/token_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::AgentSandbox;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A key line with 64 lowercase hex digits. kHash has the same length and form, for token lines.
const std::string kKeyLine = "key " + std::string(64, 'a') + "\n";
const std::string kHash = std::string(64, 'b');

TEST(TokenFile, TextsAreReadOrRefusedByLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t tokens;  // when read
    const char* error;   // a part of the reason when refused
  };
  // A token line reads "token NAME HASH SECONDS". Each refusal names either the line number or the
  // rule broken: upper-case hash digits, a slash in a name, a missing time, a repeated name, a
  // second key, a file with no key, or a line of unknown kind.
  const Case cases[] = {
      {"key only", kKeyLine, 0, nullptr},
      {"comments, blanks, CR LF", "# c\r\n\r\n" + kKeyLine + "token a.b_c-D " + kHash + " 17\r\n",
       1, nullptr},
      {"no key", "token a " + kHash + " 1\n", 0, "no hash key"},
      {"two keys", kKeyLine + kKeyLine, 0, "line 2"},
      {"short key", "key abc\n", 0, "line 1"},
      {"upper-case hash digits", kKeyLine + "token a " + std::string(64, 'B') + " 1\n", 0,
       "line 2"},
      {"name with a slash", kKeyLine + "token a/b " + kHash + " 1\n", 0, "line 2"},
      {"no time", kKeyLine + "token a " + kHash + "\n", 0, "line 2"},
      {"same name twice", kKeyLine + "token a " + kHash + " 1\ntoken a " + kHash + " 2\n", 0,
       "second token named a"},
      {"unknown line", kKeyLine + "password x\n", 0, "unknown line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<api::TokenFile> file = api::ParseTokenFile(c.text, &error);
    if (c.error == nullptr) {
      ASSERT_TRUE(file.has_value()) << error;
      EXPECT_EQ(file->tokens.size(), c.tokens);
      // What is written reads back the same.
      const std::optional<api::TokenFile> again =
          api::ParseTokenFile(api::FormatTokenFile(*file), &error);
      ASSERT_TRUE(again.has_value()) << error;
      // Both sides here are formatted text, so this checks that formatting is stable, not that the
      // input text survives unchanged.
      EXPECT_EQ(api::FormatTokenFile(*again), api::FormatTokenFile(*file));
    } else {
      EXPECT_FALSE(file.has_value());
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(TokenFile, NamesAndTokensHaveOneShape) {
  // Names run from 1 to 64 characters, and letters, digits, dot, dash and underscore pass. The
  // empty name, 65 characters, a space, a tab or a non-ASCII byte is refused.
  for (const std::string& name :
       {std::string("a"), std::string("build-server_2.eu"), std::string(64, 'n')}) {
    EXPECT_TRUE(api::IsValidTokenName(name)) << name;
  }
  for (const std::string& name : {std::string(), std::string(65, 'n'), std::string("a b"),
                                  std::string("a\tb"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(api::IsValidTokenName(name)) << name;
  }
  // A token is the prefix nvkq_ followed by exactly 64 lowercase hex digits. One character fewer
  // or more, upper-case digits, another prefix or the empty string is refused.
  const std::string good = "nvkq_" + std::string(64, 'f');
  EXPECT_TRUE(api::IsWellFormedToken(good));
  for (const std::string& token : {good.substr(1), good + "0", "nvkq_" + std::string(64, 'F'),
                                   "xvkq_" + std::string(64, 'f'), std::string()}) {
    EXPECT_FALSE(api::IsWellFormedToken(token)) << token;
  }
}

TEST(Tokens, MadeListedAndRevokedWhileTheCheckFollows) {
  AgentSandbox sandbox;
  // The checker is made before the file exists and is never rebuilt, so each accepts call below
  // shows that it picks up the file's later changes by itself.
  api::TokenChecker checker(api::TokenFilePath());
  EXPECT_FALSE(checker.accepts("nvkq_" + std::string(64, '0'))) << "no file accepts nothing";

  const api::CreatedToken first = api::CreateToken("ci");
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(api::IsWellFormedToken(first.token));
  const api::CreatedToken second = api::CreateToken("grafana");
  ASSERT_EQ(second.error, "");
  EXPECT_NE(first.token, second.token);
  EXPECT_NE(api::CreateToken("ci").error, "") << "a name is taken once";
  EXPECT_NE(api::CreateToken("bad name").error, "");

  // Only hashes are kept, in a file of its owner's only.
  const std::string text = ReadFile(api::TokenFilePath());
  // substr(5) drops the nvkq_ prefix. The 64 digits must not appear anywhere in the file, since
  // only hashes are stored.
  EXPECT_EQ(text.find(first.token.substr(5)), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(api::TokenFilePath().c_str(), &info), 0);
  // The permission bits must be exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<api::TokenEntry> listed;
  ASSERT_EQ(api::ListTokens(&listed), "");
  ASSERT_EQ(listed.size(), 2u);
  // ci was created first and also sorts first, so this check does not tell creation order from
  // name order.
  EXPECT_EQ(listed[0].name, "ci");
  EXPECT_EQ(listed[1].name, "grafana");

  EXPECT_TRUE(checker.accepts(first.token));
  EXPECT_TRUE(checker.accepts(second.token));
  std::string other = first.token;
  // Flipping the last digit between 0 and 1 keeps the token well formed, so the refusal can only
  // come from the hash not matching.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(checker.accepts(other)) << "every digit counts";

  ASSERT_EQ(api::RevokeToken("ci"), "");
  // Revoking a name that is no longer there reports an error.
  EXPECT_NE(api::RevokeToken("ci"), "");
  EXPECT_FALSE(checker.accepts(first.token)) << "a revoked token is refused at once";
  EXPECT_TRUE(checker.accepts(second.token));
  // No problem was found with the file through all these changes.
  EXPECT_EQ(checker.takeProblem(), "");
}

// Writers that run at once each hold the lock for their whole change: no token made is lost.
TEST(Tokens, WritersAtOnceLoseNothing) {
  AgentSandbox sandbox;
  constexpr int kWriters = 8;
  std::vector<std::string> tokens(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Eight threads create w0 to w7 at once. A thread whose create fails stores the error text
    // instead, which the checker cannot accept, so the failed EXPECT prints that error.
    writers.emplace_back([i, &tokens] {
      const api::CreatedToken created = api::CreateToken("w" + std::to_string(i));
      tokens[static_cast<std::size_t>(i)] = created.error.empty() ? created.token : created.error;
    });
  }
  for (std::thread& writer : writers) writer.join();
  // A fresh checker reads the file after all the writers have joined. Every token must still be
  // there, so no writer overwrote another's change.
  api::TokenChecker checker(api::TokenFilePath());
  for (const std::string& token : tokens) EXPECT_TRUE(checker.accepts(token)) << token;
}

TEST(Tokens, AFileOthersCouldWriteOrADamagedOneOpensNothing) {
  AgentSandbox sandbox;
  const api::CreatedToken created = api::CreateToken("ci");
  ASSERT_EQ(created.error, "");
  api::TokenChecker checker(api::TokenFilePath());
  ASSERT_TRUE(checker.accepts(created.token));

  // A file that others may write is refused whole, even though its contents have not changed.
  ASSERT_EQ(::chmod(api::TokenFilePath().c_str(), 0666), 0);
  EXPECT_FALSE(checker.accepts(created.token));
  // The problem text names the file. Taking it clears it, so the second call returns nothing.
  EXPECT_NE(checker.takeProblem().find("api-tokens"), std::string::npos);
  EXPECT_EQ(checker.takeProblem(), "") << "a problem is told once";

  // Restoring 0600 is enough for the same checker to accept the token again.
  ASSERT_EQ(::chmod(api::TokenFilePath().c_str(), 0600), 0);
  EXPECT_TRUE(checker.accepts(created.token));

  WriteFile(api::TokenFilePath(), ReadFile(api::TokenFilePath()) + "garbage\n");
  // The mode is set to 0600 again so that the appended unknown line is the only thing wrong with
  // the file.
  ASSERT_EQ(::chmod(api::TokenFilePath().c_str(), 0600), 0);
  EXPECT_FALSE(checker.accepts(created.token));
  EXPECT_NE(checker.takeProblem().find("unknown line"), std::string::npos);
  // CreateToken refuses to work on a file it cannot read rather than rewriting it.
  EXPECT_NE(api::CreateToken("more").error, "") << "a damaged file is not overwritten";
}

// The command itself: the token alone on the last line of standard output, exit codes, --help.
TEST(TokenTool, PrintsTheTokenOnceAndReportsWhatFails) {
  AgentSandbox sandbox;
  const std::string tool = std::string(NVKQ_AGENT_DIR) + "/nvkqdx-token";
  // Runs the tool through the shell with standard error discarded and collects standard output. It
  // returns the exit code, or -1 when popen fails or the tool did not exit normally. The path is
  // single-quoted so that spaces in it survive.
  const auto run = [&tool](const std::string& args, std::string* out) {
    std::FILE* pipe = ::popen(("'" + tool + "' " + args + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    out->clear();
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) *out += buffer;
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  ASSERT_EQ(run("create nightly", &out), 0);
  ASSERT_FALSE(out.empty());
  // The whole output less its final newline must be a well-formed token, so the token is the only
  // line printed.
  const std::string token = out.substr(0, out.size() - 1);
  EXPECT_TRUE(api::IsWellFormedToken(token)) << out;
  EXPECT_EQ(out.back(), '\n');
  // A checker built now on the token file accepts the new token, so the tool writes the same file
  // the library reads.
  EXPECT_TRUE(api::TokenChecker(api::TokenFilePath()).accepts(token));

  // Exit code 1 is a refused request: the name is taken, or, below, there is nothing to revoke.
  // Exit code 2 is a usage error: no command, or no name.
  EXPECT_EQ(run("create nightly", &out), 1);
  EXPECT_EQ(out, "") << "a refused token prints nothing";
  ASSERT_EQ(run("list", &out), 0);
  // rfind at position 0 checks that the list starts with the name and a tab; the token itself is
  // never listed.
  EXPECT_EQ(out.rfind("nightly\t", 0), 0u) << out;
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(run("revoke nightly", &out), 0);
  EXPECT_EQ(run("revoke nightly", &out), 1);
  EXPECT_EQ(run("", &out), 2);
  EXPECT_EQ(run("create", &out), 2);
  ASSERT_EQ(run("--help", &out), 0);
  EXPECT_NE(out.find("nvkqdx-token create NAME"), std::string::npos) << out;
}

}  // namespace
