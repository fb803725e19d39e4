// The system-management library wrapper without a library, and the password key.
#include "diag/mgmt_library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/dynlib.h"
#include "tests/support/test_support.h"

namespace {

// Each case checks that unscramble returns the requested length and fills the output with exactly
// that many bytes. Each byte is the scrambled byte minus the key byte at its position, modulo 256,
// and the key starts again from its first byte once it is used up. A zero byte stays zero but
// still uses up a key byte, so "D\0D" gives "A\0C" and not "A\0" followed by the second key byte's
// result. Bytes past the input's end come out as zero.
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
    // The output starts with text in it, so a passing case also shows that unscramble replaces the
    // string rather than appending to it.
    std::string output = "left over";
    EXPECT_EQ(key.unscramble(c.scrambled, &output, c.length), c.length);
    EXPECT_EQ(output, c.plain);
  }
}

// load returns 0 for the scratch directory itself, for a library name not present in it, and for
// an absent subpath. After that, every call through the wrapper answers 0, and unload can be
// called twice in a row.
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
  // Returns -1, which no counter reaches, when the module cannot be opened or lacks the named
  // export, so a missing counter fails the comparison instead of reading as zero calls.
  void* module = platform::LoadDynamicLibrary(libraryPath);
  if (module == nullptr) return -1;
  auto count = reinterpret_cast<int (*)()>(platform::FindLibraryExport(module, counter));
  const int result = count != nullptr ? count() : -1;
  platform::FreeDynamicLibrary(module);
  return result;
}

// Both fakes live under a directory given at build time through NVKQ_FAKE_MGMT_DIR, and each holds
// a NvkMC.dll.
const std::string kComplete = std::string(NVKQ_FAKE_MGMT_DIR) + "/complete";
const std::string kIncomplete = std::string(NVKQ_FAKE_MGMT_DIR) + "/incomplete";

TEST(SystemManagementLibrary, CompleteLibraryAnswersThroughTheWrapper) {
  // The library is found whether the path names its directory, with or without a trailing slash,
  // or names the file itself in either letter case.
  const std::string paths[] = {kComplete, kComplete + "/", kComplete + "/NvkMC.dll",
                               kComplete + "/nvkmc.DLL"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    diag::SystemManagementLibrary library;
    // ASSERT ends this pass when the load fails, so no call goes to a library that is not there.
    ASSERT_EQ(library.load(path.c_str(), 0, 1), 7);
    EXPECT_EQ(library.isSetupPasswordSet(), 1);
    const unsigned char right[] = {'A', 'B', 'C'};
    const unsigned char wrong[] = {'A', 'B', 'D'};
    unsigned char status = 0;
    // With the right text, a third argument of 0 leaves status at 1 and a third argument of 1
    // leaves it at 2; the wrong text returns 0.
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
  // The same fake loads when the second argument is 0; with 1, load returns 0 and the wrapper then
  // answers as if nothing were loaded.
  EXPECT_EQ(library.load(kComplete.c_str(), 1, 1), 0);
  EXPECT_EQ(library.isSetupPasswordSet(), 0);
  library.unload();
}

TEST(SystemManagementLibrary, MissingExportMeansInitIsNeverCalled) {
  diag::SystemManagementLibrary library;
  // The init counter shows that load stopped before init was called. The lock counter, read before
  // and after, shows that changeLockState on the failed wrapper never reached the library and left
  // status untouched.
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

// A library that another user could have put there is not loaded, whatever it would answer:
// the file, or the directory that holds it, writable by others or owned by another user.
TEST(SystemManagementLibrary, ReplaceableLibraryIsNotLoaded) {
  struct Case {
    const char* name;
    mode_t directoryMode;
    mode_t fileMode;
    bool otherOwner;
  };
  const Case cases[] = {
      {"trusted", 0755, 0644, false},
      {"file writable by others", 0755, 0666, false},
      {"file writable by its group", 0755, 0664, false},
      {"directory writable by others", 0777, 0644, false},
      {"file of another user", 0755, 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so that case runs only under root.
    if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a file away
    testing_support::ScratchDirectory directory;
    const std::string library = directory.file("NvkMC.dll");
    std::filesystem::copy_file(kComplete + "/NvkMC.dll", library);
    ASSERT_EQ(::chmod(library.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(directory.path().c_str(), c.directoryMode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);
    }
    // Only the trusted case loads. Every other case gets 0 from load and a refusal text, which is
    // printed when the check fails.
    const bool trusted = std::string(c.name) == "trusted";
    diag::SystemManagementLibrary wrapper;
    EXPECT_EQ(wrapper.load(library.c_str(), 0, 1), trusted ? 7 : 0);
    EXPECT_EQ(wrapper.refusal().empty(), trusted) << wrapper.refusal();
    EXPECT_EQ(wrapper.isSetupPasswordSet(), trusted ? 1 : 0);
    // Through a link from a trusted place to an untrusted file: refused as well.
    if (!trusted) {
      testing_support::ScratchDirectory linkDirectory;
      const std::string link = linkDirectory.file("NvkMC.dll");
      // The link sits in a fresh scratch directory, so load must judge the file the link points
      // to, not just the place of the link itself.
      ASSERT_EQ(::symlink(library.c_str(), link.c_str()), 0);
      diag::SystemManagementLibrary linked;
      EXPECT_EQ(linked.load(link.c_str(), 0, 1), 0);
      EXPECT_FALSE(linked.refusal().empty());
    }
    // Each pass ends by setting the library's directory back to owner-only, whatever mode the case
    // gave it.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0700), 0);
  }
}

}  // namespace
