// The system-management library wrapper without a library, and the password key.
#include "diag/mgmt_library.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(PasswordKey, UnscramblesWithTheKeyCyclically) {
  const struct {
    const char* name;
    std::string scrambled;
    std::uint16_t length;
    std::string plain;
  } cases[] = {
      {"empty", "", 0, ""},
      {"shorter than the key", "BDF", 3, "ABC"},
      {"longer than the key: the key repeats", "BDFHJGIKMO", 10, "ABCDEFGHIJ"},
      {"wraps below zero", std::string("\x01\x01", 2), 2, std::string("\x00\xff", 2)},
      {"a zero byte stays zero and still advances the key", std::string("B\0F", 3), 3,
       std::string("A\0C", 3)},
      {"high bytes", "\xc4\xaa", 2, "\xc3\xa8"},
      {"length below the input", "BDFH", 2, "AB"},
      {"length beyond the input: zero bytes", "B", 3, std::string("A\0\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diag::PasswordKey key;
    std::string output = "left over";
    EXPECT_EQ(key.unscramble(c.scrambled, &output, c.length), c.length);
    EXPECT_EQ(output, c.plain);
  }
}

TEST(SystemManagementLibrary, MissingLibraryIsUnusable) {
  testing_support::ScratchDirectory directory;
  const std::string paths[] = {directory.path(), directory.path() + "nvkmc.DLL",
                               directory.file("sub")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    diag::SystemManagementLibrary library;
    EXPECT_EQ(library.load(path.c_str(), 0, 1), 0);
    EXPECT_EQ(library.isSetupPasswordSet(), 0);
    unsigned char status = 0;
    const unsigned char text[] = {'A', 'B', 'C'};
    EXPECT_EQ(library.changeLockState(text, 3, 0, &status), 0);
    library.unload();
    library.unload();
  }
  // No path: the directory of this program, which holds no library.
  diag::SystemManagementLibrary library;
  EXPECT_EQ(library.load(nullptr, 0, 1), 0);
  EXPECT_EQ(library.isSetupPasswordSet(), 0);
}

}  // namespace
