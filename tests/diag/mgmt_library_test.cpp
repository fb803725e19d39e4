// The system-management library wrapper without a library, and the password key.
#include "diag/mgmt_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib.h"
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
      {"shorter than the key", "DHD", 3, "ABC"},
      {"longer than the key: the key repeats", "DHDIGIMINL", 10, "ABCDEFGHIJ"},
      {"wraps below zero", std::string("\x01\x01", 2), 2, std::string("\xfe\xfb", 2)},
      {"a zero byte stays zero and still advances the key", std::string("D\0D", 3), 3,
       std::string("A\0C", 3)},
      {"high bytes", "\xc4\xaa", 2, "\xc1\xa4"},
      {"length below the input", "DHDI", 2, "AB"},
      {"length beyond the input: zero bytes", "D", 3, std::string("A\0\0", 3)},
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

// The stand-in libraries count their calls; the counters are read through a second reference
// to the loaded module.
int FakeCount(const std::string& libraryPath, const char* counter) {
  void* module = platform::LoadDynamicLibrary(libraryPath);
  if (module == nullptr) return -1;
  auto count = reinterpret_cast<int (*)()>(platform::FindLibraryExport(module, counter));
  const int result = count != nullptr ? count() : -1;
  platform::FreeDynamicLibrary(module);
  return result;
}

const std::string kComplete = std::string(NVKQ_FAKE_MGMT_DIR) + "/complete";
const std::string kIncomplete = std::string(NVKQ_FAKE_MGMT_DIR) + "/incomplete";

TEST(SystemManagementLibrary, CompleteLibraryAnswersThroughTheWrapper) {
  const std::string paths[] = {kComplete, kComplete + "/", kComplete + "/NvkMC.dll",
                               kComplete + "/nvkmc.DLL"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    diag::SystemManagementLibrary library;
    ASSERT_EQ(library.load(path.c_str(), 0, 1), 7);
    EXPECT_EQ(library.isSetupPasswordSet(), 1);
    const unsigned char right[] = {'A', 'B', 'C'};
    const unsigned char wrong[] = {'A', 'B', 'D'};
    unsigned char status = 0;
    EXPECT_EQ(library.changeLockState(right, 3, 0, &status), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(library.changeLockState(right, 3, 1, &status), 1);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(library.changeLockState(wrong, 3, 0, &status), 0);
    library.unload();
    // After the unload nothing reaches the library any more.
    EXPECT_EQ(library.isSetupPasswordSet(), 0);
  }
}

TEST(SystemManagementLibrary, InitRefusalMakesTheLibraryUnusable) {
  diag::SystemManagementLibrary library;
  EXPECT_EQ(library.load(kComplete.c_str(), 1, 1), 0);
  EXPECT_EQ(library.isSetupPasswordSet(), 0);
  library.unload();
}

TEST(SystemManagementLibrary, MissingExportMeansInitIsNeverCalled) {
  diag::SystemManagementLibrary library;
  ASSERT_EQ(library.load(kIncomplete.c_str(), 0, 1), 0);
  const std::string module = kIncomplete + "/NvkMC.dll";
  EXPECT_EQ(FakeCount(module, "FakeInitCalls"), 0);
  const int lockCalls = FakeCount(module, "FakeLockCalls");
  EXPECT_EQ(library.isSetupPasswordSet(), 0);
  const unsigned char right[] = {'A', 'B', 'C'};
  unsigned char status = 0;
  EXPECT_EQ(library.changeLockState(right, 3, 0, &status), 0);
  EXPECT_EQ(FakeCount(module, "FakeLockCalls"), lockCalls);
  EXPECT_EQ(status, 0);
  library.unload();
}

}  // namespace
