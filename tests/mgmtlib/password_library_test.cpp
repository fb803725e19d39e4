// The system-management library and its password file: set, check, clear, through the exports.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/mgmt_library.h"
#include "mgmtlib/nvkmc_api.h"
#include "mgmtlib/password_store.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ScratchDirectory;

// Valid means one to eight ASCII letters or digits: the empty string, nine characters, a space, a
// hyphen and two bytes outside ASCII are all refused.
TEST(PasswordStore, ValidPasswordsAreOneToEightAlphanumerics) {
  struct Case {
    const char* password;
    bool valid;
  } cases[] = {{"A", true},          {"abc123", true}, {"ABCDEFGH", true}, {"", false},
               {"ABCDEFGHI", false}, {"AB CD", false}, {"AB-1", false},    {"\xc3\xa9", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(mgmtlib::IsValidPassword(c.password), c.valid) << c.password;
  }
}

TEST(PasswordStore, SetCheckClearWithoutRegardToCase) {
  ScratchDirectory dir;
  EXPECT_FALSE(mgmtlib::IsPasswordSet(dir.path()));
  EXPECT_FALSE(mgmtlib::VerifyPassword(dir.path(), "ABC1"));
  // SetPassword reports failure as a message and success as an empty string, so an empty result is
  // the success check here and below.
  ASSERT_EQ(mgmtlib::SetPassword(dir.path(), "abc1"), "");
  EXPECT_TRUE(mgmtlib::IsPasswordSet(dir.path()));
  // Verification ignores letter case: the password was stored as "abc1" and both "ABC1" and "aBc1"
  // match.
  EXPECT_TRUE(mgmtlib::VerifyPassword(dir.path(), "ABC1"));
  EXPECT_TRUE(mgmtlib::VerifyPassword(dir.path(), "aBc1"));
  EXPECT_FALSE(mgmtlib::VerifyPassword(dir.path(), "ABC2"));
  // A trailing space is not trimmed, so "ABC1 " differs from the stored password.
  EXPECT_FALSE(mgmtlib::VerifyPassword(dir.path(), "ABC1 "));

  struct stat info {};
  ASSERT_EQ(::stat(dir.file(mgmtlib::kPasswordFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "only the owner may read the hash";
  // The file holds an encoded Argon2id hash, recognised by its "$argon2id$" prefix at offset zero,
  // and not the password itself.
  EXPECT_EQ(testing_support::ReadFile(dir.file(mgmtlib::kPasswordFileName)).rfind("$argon2id$", 0),
            0u);

  // Clearing removes the password file, so IsPasswordSet turns false.
  ASSERT_EQ(mgmtlib::ClearPassword(dir.path()), "");
  EXPECT_FALSE(mgmtlib::IsPasswordSet(dir.path()));
  EXPECT_EQ(mgmtlib::ClearPassword(dir.path()), "") << "clearing twice is fine";
}

// The hash goes through a temporary file that nobody else can have prepared: a link planted at
// a predictable name is neither followed nor replaced, the result is its owner's alone whatever
// the umask, and no temporary is left behind.
TEST(PasswordStore, WritesThroughAnUnpredictableTemporary) {
  testing_support::ScratchDirectory dir;
  testing_support::ScratchDirectory elsewhere;
  const std::string victim = elsewhere.file("victim");
  testing_support::WriteFile(victim, "untouched");
  // A link at the fixed name NvkMC.pwd.tmp points at a file outside the directory; writing through
  // it would change that file.
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("NvkMC.pwd.tmp").c_str()), 0);
  // With the umask at zero, any mode the store asks for shows unmasked, so the 0600 checked below
  // comes from the store itself; the old umask is restored before any assertion can return early.
  const mode_t saved = ::umask(0);
  const std::string error = mgmtlib::SetPassword(dir.path(), "abc1");
  ::umask(saved);
  ASSERT_EQ(error, "");
  EXPECT_EQ(testing_support::ReadFile(victim), "untouched");
  struct stat info {};
  // lstat, not stat, so the check sees the entry itself: a regular file, not the planted link.
  ASSERT_EQ(::lstat(dir.file("NvkMC.pwd").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // The planted link is left in place and untouched, so the directory holds exactly it and the
  // password file, with no other temporary.
  EXPECT_EQ(left, (std::vector<std::string>{"NvkMC.pwd", "NvkMC.pwd.tmp"}));
  EXPECT_TRUE(mgmtlib::VerifyPassword(dir.path(), "ABC1"));
}

TEST(PasswordStore, RefusesInvalidPasswords) {
  ScratchDirectory dir;
  EXPECT_NE(mgmtlib::SetPassword(dir.path(), "TOOLONG12"), "");
  EXPECT_FALSE(mgmtlib::IsPasswordSet(dir.path()));
}

// The staged library, loaded as the agent loads it, answers from the file beside it.
TEST(PasswordLibrary, ExportsAnswerFromTheFileBesideTheLibrary) {
  ScratchDirectory dir;
  // The library is copied into the scratch directory, so the password file it looks for beside
  // itself is the one this test writes.
  const std::string library = dir.file("NvkMC.dll");
  testing_support::WriteFile(library,
                             testing_support::ReadFile(std::string(NVKQ_AGENT_DIR) + "/NvkMC.dll"));
  void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto init = reinterpret_cast<NvkMCInitFn>(::dlsym(module, "NvkMCInit"));
  auto isSet = reinterpret_cast<NvkMCGetIsAPwdSetFn>(::dlsym(module, "NvkMCGetIsAPwdSet"));
  auto change =
      reinterpret_cast<NvkMCChangeSysObjLockStateFn>(::dlsym(module, "NvkMCChangeSysObjLockState"));
  ASSERT_TRUE(init && isSet && change);
  // A nonzero return is success for these exports; init gets the same 0 and 1 that the wrapper
  // test later passes to load after the directory.
  EXPECT_NE(init(0, 1), 0);
  EXPECT_EQ(isSet(), 0);

  ASSERT_EQ(mgmtlib::SetPassword(dir.path(), "SETUP9"), "");
  // The file written after init is seen by the next call, so the export does not answer from a
  // value fixed at init.
  EXPECT_NE(isSet(), 0);

  unsigned char status = 0;
  const unsigned char wrong[] = {'S', 'E', 'T', 'U', 'P', '8'};
  // Mode 0 verifies the given bytes; "SETUP8" is one character off and is refused.
  EXPECT_EQ(change(wrong, 6, 0, &status), 0);
  EXPECT_EQ(change(wrong, 6, 1, &status), 0) << "mode 1 needs a verified password first";
  // Lowercase bytes still match "SETUP9", since verification ignores case.
  const unsigned char right[] = {'s', 'e', 't', 'u', 'p', '9'};
  EXPECT_NE(change(right, 6, 0, &status), 0);
  EXPECT_NE(change(right, 6, 1, &status), 0);
  EXPECT_EQ(change(right, 6, 1, &status), 0) << "a verification admits one mode-1 call";
  const unsigned char withNul[] = {'S', 'E', 'T', 'U', 'P', '9', 0};
  EXPECT_EQ(change(withNul, 7, 0, &status), 0) << "the length counts, a NUL does not end it";
  ::dlclose(module);
}

// The agent's wrapper over the staged library: set, check and clear as the agent sees them.
TEST(PasswordLibrary, SetCheckAndClearThroughTheWrapper) {
  ScratchDirectory dir;
  testing_support::WriteFile(dir.file("NvkMC.dll"),
                             testing_support::ReadFile(std::string(NVKQ_AGENT_DIR) + "/NvkMC.dll"));
  diag::SystemManagementLibrary library;
  ASSERT_NE(library.load(dir.path().c_str(), 0, 1), 0);
  EXPECT_EQ(library.isSetupPasswordSet(), 0);

  ASSERT_EQ(mgmtlib::SetPassword(dir.path(), "K3Y9"), "");
  EXPECT_NE(library.isSetupPasswordSet(), 0);
  // What the dispatcher hands over: the scrambled text of the page, unscrambled.
  const unsigned char key[] = {3, 6, 1, 5, 2};
  std::string scrambled;
  for (std::size_t i = 0; i < 4; ++i) scrambled += static_cast<char>("K3Y9"[i] + key[i]);
  diag::PasswordKey passwordKey;
  std::string plain;
  ASSERT_EQ(passwordKey.unscramble(scrambled, &plain, 4), 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
  unsigned char status = 0;
  EXPECT_NE(library.changeLockState(bytes, 4, 0, &status), 0);
  EXPECT_NE(library.changeLockState(bytes, 4, 1, &status), 0);
  const unsigned char wrong[] = {'K', '3', 'Y', '8'};
  EXPECT_EQ(library.changeLockState(wrong, 4, 0, &status), 0);

  ASSERT_EQ(mgmtlib::ClearPassword(dir.path()), "");
  EXPECT_EQ(library.isSetupPasswordSet(), 0);
  EXPECT_EQ(library.changeLockState(bytes, 4, 0, &status), 0) << "no password: nothing matches";
  library.unload();
  EXPECT_EQ(library.isSetupPasswordSet(), 0);
}

}  // namespace
