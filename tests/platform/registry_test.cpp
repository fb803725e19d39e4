// The registry store: keys as sections of registry.ini in the system directory.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

using platform::RegistryStatus;
using testing_support::AgentSandbox;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Full key path shared by the first two tests; the second test queries it in lowercase to show
// that key lookup ignores case.
constexpr const char* kAppPaths =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\NVKQDXAG.EXE";

// With no registry.ini present, a query must return keyMissing, leave the output string unchanged,
// and must not create the file.
TEST(Registry, MissingFileIsAnEmptyRegistry) {
  AgentSandbox sandbox;
  std::string value = "untouched";
  EXPECT_EQ(platform::RegistryQueryValue(kAppPaths, "Path", &value), RegistryStatus::keyMissing);
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(platform::RegistryKeyExists(kAppPaths));
  EXPECT_FALSE(Exists(platform::RegistryFilePath()));
}

TEST(Registry, SetsAndReadsValuesWithoutRegardToCase) {
  AgentSandbox sandbox;
  // RegistrySetValue returns 1 on success and 0 on failure, as an int rather than a
  // RegistryStatus.
  ASSERT_EQ(platform::RegistrySetValue(kAppPaths, "Path", "/opt/agent"), 1);
  // The file sits directly in the sandbox system root, whose path must end with a separator
  // because the file name is appended without one.
  EXPECT_EQ(platform::RegistryFilePath(), sandbox.systemRoot() + "registry.ini");

  std::string value;
  EXPECT_EQ(platform::RegistryQueryValue(
                "hkey_local_machine\\software\\microsoft\\windows\\currentversion\\app "
                "paths\\nvkqdxag.exe",
                "PATH", &value),
            RegistryStatus::ok);
  EXPECT_EQ(value, "/opt/agent");
  // A key that exists but lacks the named value gives valueMissing, which is distinct from
  // keyMissing.
  EXPECT_EQ(platform::RegistryQueryValue(kAppPaths, "Other", &value), RegistryStatus::valueMissing);

  // Setting "path" replaces the existing "Path" entry rather than adding a second one, so the next
  // read sees the new value.
  ASSERT_EQ(platform::RegistrySetValue(kAppPaths, "path", "/srv/agent"), 1);
  EXPECT_EQ(platform::RegistryQueryValue(kAppPaths, "Path", &value), RegistryStatus::ok);
  EXPECT_EQ(value, "/srv/agent");
}

TEST(Registry, ValuesComeBackExactlyAsSet) {
  AgentSandbox sandbox;
  // Each case holds characters a naive ini writer could mangle: an empty value, surrounding
  // blanks, quotes, '=' and ';', and backslashes.
  const char* const values[] = {"", "  blanks  ", "\"quoted\"", "'x'", "a=b;c", "\\x\\"};
  for (const char* set : values) {
    ASSERT_EQ(platform::RegistrySetValue("Software\\T", "V", set), 1) << set;
    // The string is prefilled so that an empty result proves the query overwrote it.
    std::string value = "stale";
    EXPECT_EQ(platform::RegistryQueryValue("Software\\T", "V", &value), RegistryStatus::ok) << set;
    EXPECT_EQ(value, set);
  }
}

TEST(Registry, ValuesAreReadIntoAtMost255Bytes) {
  AgentSandbox sandbox;
  // 300 bytes are stored but only the first 255 come back, and the status is still ok.
  ASSERT_EQ(platform::RegistrySetValue("Software\\T", "Long", std::string(300, 'x')), 1);
  std::string value;
  EXPECT_EQ(platform::RegistryQueryValue("Software\\T", "Long", &value), RegistryStatus::ok);
  EXPECT_EQ(value, std::string(255, 'x'));
}

TEST(Registry, KeysExistWithoutValues) {
  AgentSandbox sandbox;
  const char* key = "Software\\Norvak\\Norvak Web Snapin\\NvkQdxWebAgent";
  ASSERT_EQ(platform::RegistryCreateKey(key), 1);
  EXPECT_TRUE(platform::RegistryKeyExists(key));
  std::string value;
  EXPECT_EQ(platform::RegistryQueryValue(key, "URL", &value), RegistryStatus::valueMissing);
  // Creating a key that already exists still reports success.
  ASSERT_EQ(platform::RegistryCreateKey(key), 1);
  ASSERT_EQ(platform::RegistrySetValue(key, "URL", "/QDX?LC"), 1);
  // Written entries use CRLF line endings and wrap values in double quotes.
  EXPECT_EQ(ReadFile(platform::RegistryFilePath()),
            "[Software\\Norvak\\Norvak Web Snapin\\NvkQdxWebAgent]\r\nURL=\"/QDX?LC\"\r\n");
}

TEST(Registry, ReadsHandWrittenEntries) {
  AgentSandbox sandbox;
  // Hand-edited files may use bare LF, blanks around '=' and unquoted values, and the reader trims
  // those blanks.
  WriteFile(platform::RegistryFilePath(), "[Software\\T]\nPlain = /opt/x \nEmpty=\n");
  std::string value;
  EXPECT_EQ(platform::RegistryQueryValue("Software\\T", "Plain", &value), RegistryStatus::ok);
  EXPECT_EQ(value, "/opt/x");
  EXPECT_EQ(platform::RegistryQueryValue("Software\\T", "Empty", &value), RegistryStatus::ok);
  EXPECT_EQ(value, "");
}

TEST(Registry, CreatesTheSystemDirectory) {
  AgentSandbox sandbox;
  const std::string root = sandbox.systemRoot() + "deeper/root";
  ::setenv("NVKQDX_SYSTEM_ROOT", root.c_str(), 1);
  ASSERT_EQ(platform::RegistrySetValue("K", "V", "1"), 1);
  EXPECT_TRUE(Exists(root + "/registry.ini"));
}

// Names that contain ']', '=', a leading ';' or '[', and values that contain line breaks are
// rejected with 0, and no file is written.
TEST(Registry, RefusesNamesThatWouldBreakTheFile) {
  AgentSandbox sandbox;
  EXPECT_EQ(platform::RegistrySetValue("K]x", "V", "1"), 0);
  EXPECT_EQ(platform::RegistrySetValue("K", "V=W", "1"), 0);
  EXPECT_EQ(platform::RegistrySetValue("K", ";V", "1"), 0);
  EXPECT_EQ(platform::RegistrySetValue("K", "[V", "1"), 0);
  EXPECT_EQ(platform::RegistrySetValue("K", "V", "1\r\n[K2]"), 0);
  EXPECT_EQ(platform::RegistryCreateKey("K\nL"), 0);
  EXPECT_FALSE(Exists(platform::RegistryFilePath()));
}

}  // namespace
