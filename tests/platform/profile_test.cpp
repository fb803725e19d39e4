// The profile (INI) functions: the Windows read, truncation and write rules, name resolution,
// and atomic, serialised writes across processes.
#include "platform/profile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;
using testing_support::AgentSandbox;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A byte the call did not write keeps this fill value, so Stored.bytes ends at the first untouched
// byte. This works because no byte these tests expect stored is '#'.
constexpr char kSentinel = '#';

// What one call stored: the bytes up to the first untouched sentinel, and the return value.
struct Stored {
  // The call's return value: the count of bytes stored, without the final NUL.
  std::uint32_t result;
  // Every byte written, NULs included, up to the first untouched sentinel.
  std::string bytes;
};

Stored ReadString(const char* section, const char* key, const char* defaultValue,
                  std::uint32_t size, const std::string& file) {
  // The 16 spare sentinel bytes past `size` mean that a write beyond the buffer the call was given
  // would show up in `bytes` and fail the comparison.
  std::vector<char> buffer(size + 16, kSentinel);
  const std::uint32_t result = platform::GetPrivateProfileStringA(
      section, key, defaultValue, buffer.data(), size, file.c_str());
  std::size_t written = 0;
  while (written < buffer.size() && buffer[written] != kSentinel) ++written;
  return {result, std::string(buffer.data(), written)};
}

// The same sentinel scheme for the list of section names.
Stored ReadSectionNames(std::uint32_t size, const std::string& file) {
  std::vector<char> buffer(size + 16, kSentinel);
  const std::uint32_t result =
      platform::GetPrivateProfileSectionNamesA(buffer.data(), size, file.c_str());
  std::size_t written = 0;
  while (written < buffer.size() && buffer[written] != kSentinel) ++written;
  return {result, std::string(buffer.data(), written)};
}

// Entries come back in readdir order, which is unspecified. The tests compare only one-element
// listings or a count.
std::vector<std::string> Listing(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Reading one file in the three line-end styles.

constexpr const char* kF1Lines[] = {"[section1]", "name1=val1", "name2=\"val2\"",
                                    "name3",      "name4=a",    "[section2]"};

// Every line, the last included, ends with `lineEnd`, so "[section2]" is terminated and has no
// keys.
std::string F1(const std::string& lineEnd) {
  std::string text;
  for (const char* line : kF1Lines) text += line + lineEnd;
  return text;
}

// One read of the F1 file: `size` is the buffer length passed in, `result` the expected return
// value.
struct ReadCase {
  const char* what;
  const char* section;
  const char* key;
  const char* defaultValue;
  std::uint32_t size;
  std::uint32_t result;
  std::string stored;  // every byte written, NULs included
};

// A few traced cases follow. With size 4, "val1" is cut to "val" plus NUL and 3 is returned. The
// section list "section1\0section2\0" is 18 bytes, and the final NUL is not counted. With size 16
// the key list holds "name1\0name2\0" (12 bytes), then "na", then two NULs, and returns 14, which
// is size - 2. An exact fit of 19 also returns size - 2, which is 17. Tabs are not trimmed from
// names, only spaces.
const ReadCase kF1Cases[] = {
    {"value", "section1", "name1", "default", 260, 4, "val1\0"s},
    {"key case ignored", "section1", "NaMe1", "default", 260, 4, "val1\0"s},
    {"section case ignored", "SECTION1", "name1", "default", 260, 4, "val1\0"s},
    {"spaces trimmed from names", "  section1 ", " name1  ", "default", 260, 4, "val1\0"s},
    {"tab kept in key name", "section1", "\tname1", "default", 260, 7, "default\0"s},
    {"tab kept in section name", "section1\t", "name1", "default", 260, 7, "default\0"s},
    {"quotes removed", "section1", "name2", "default", 260, 4, "val2\0"s},
    {"value cut to n-1", "section1", "name1", "default", 4, 3, "val\0"s},
    {"value exact fit", "section1", "name1", "default", 5, 4, "val1\0"s},
    {"size 0 leaves buffer", "section1", "name1", "default", 0, 0, ""s},
    {"size 1 stores empty", "section1", "name4", "default", 1, 0, "\0"s},
    {"missing section", "notasection", "name1", "default", 260, 7, "default\0"s},
    {"missing key", "section1", "notakey", "default", 260, 7, "default\0"s},
    {"empty key name", "section1", "", "default", 260, 7, "default\0"s},
    {"empty section name", "", "name1", "default", 260, 7, "default\0"s},
    {"line without = is no key", "section1", "name3", "default", 260, 7, "default\0"s},
    {"null default", "section1", "notakey", nullptr, 260, 0, "\0"s},
    {"empty default", "section2", "DoesntExist", "", 260, 0, "\0"s},
    {"default trailing spaces", "section1", "notakey", "default  ", 260, 7, "default\0"s},
    {"default inner spaces kept", "section1", "notakey", "one two  ", 260, 7, "one two\0"s},
    {"default leading blanks kept", "section1", "notakey", " \tx", 260, 3, " \tx\0"s},
    {"default cut", "section1", "notakey", "default", 4, 3, "def\0"s},
    {"section list", nullptr, "name1", "default", 260, 18, "section1\0section2\0\0"s},
    {"section list cut mid-name", nullptr, "name1", "default", 16, 14, "section1\0secti\0\0"s},
    {"key list", "section1", nullptr, "default", 260, 18, "name1\0name2\0name4\0\0"s},
    {"key list cut mid-name", "section1", nullptr, "default", 16, 14, "name1\0name2\0na\0\0"s},
    {"key list exact fit", "section1", nullptr, "default", 19, 17, "name1\0name2\0name4\0\0"s},
    {"key list n=2", "section1", nullptr, "default", 2, 0, "\0\0"s},
    {"key list n=1", "section1", nullptr, "default", 1, 0, "\0"s},
    {"key list of empty section", "section2", nullptr, "default", 10, 0, "\0\0"s},
    {"key list of missing section", "nosection", nullptr, "default", 10, 0, "\0"s},
};

// The parameter is the line end the F1 file is written with.
class ProfileReadTest : public testing::TestWithParam<std::string> {
 protected:
  ScratchDirectory scratch;
};

// All three line-end styles must give the same bytes and results for every case.
TEST_P(ProfileReadTest, FollowsWindowsRulesForEveryCase) {
  const std::string file = scratch.file("f.ini");
  WriteFile(file, F1(GetParam()));
  for (const ReadCase& c : kF1Cases) {
    const Stored stored = ReadString(c.section, c.key, c.defaultValue, c.size, file);
    EXPECT_EQ(stored.result, c.result) << c.what;
    EXPECT_EQ(stored.bytes, c.stored) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(LineEnds, ProfileReadTest, testing::Values("\r\n", "\r", "\n"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // Instance names must be identifiers, so each line end is given a
                           // readable name.
                           return info.param == "\r\n" ? "CrLf" : info.param == "\r" ? "Cr" : "Lf";
                         });

TEST(ProfileRead, TruncationErrorIsMoreData) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("f.ini");
  WriteFile(file, F1("\r\n"));
  // Size 4 cuts "val1", which sets the more-data error; size 5 fits exactly and does not.
  ReadString("section1", "name1", "", 4, file);
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorMoreData);
  ReadString("section1", "name1", "", 5, file);
  EXPECT_NE(platform::ProfileLastError(), platform::kErrorMoreData);
  ReadString("section1", "name1", "", 5, scratch.file("missing.ini"));
  // A missing file sets the file-not-found error, even when the default is stored.
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorFileNotFound);
}

struct LookupCase {
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  // Empty means the lookup falls back to the default.
  std::optional<std::string> expected;  // none: the default
};

// In "text after ] ignored", "k=v" shares the header's line and is no key. In "first duplicate
// section wins", k lives only in the second [S], and only the first [S] is searched.
const LookupCase kLookupCases[] = {
    {"text after ] ignored", "[S]k=v\r\n", "S", "k", std::nullopt},
    {"header without ]", "[S   \r\nk=v\r\n", "S", "k", "v"},
    {"first ] ends the name", "[S]x]\r\nk=v\r\n", "S", "k", "v"},
    {"[ inside a name", "[a[b]\r\nk=v\r\n", "a[b", "k", "v"},
    {"blanks inside brackets", "[ \tS\v ]\r\nk=v\r\n", "S", "k", "v"},
    {"blanks before [", " \t[S]\r\nk=v\r\n", "S", "k", "v"},
    {"empty section name", "k=before\r\n[]\r\nk=empty\r\n", "", "k", "empty"},
    {"lines before any section", "k=before\r\n[S]\r\n", "", "k", std::nullopt},
    {"not a header", "sec]\r\nk=v\r\n", "sec", "k", std::nullopt},
    {"first duplicate section wins", "[S]\r\n[S]\r\nk=v", "S", "k", std::nullopt},
    {"first duplicate key wins", "[S]\r\nk=1\r\nK=2\r\n", "S", "k", "1"},
    {"value case kept", "[S]\r\nK=VaL\r\n", "s", "k", "VaL"},
    {"blanks around key and value", "[S]\r\n \tk \v= \tv w\t \r\n", "S", "k", "v w"},
    {"spaces inside quotes kept", "[S]\r\nk=  \"   v   \"  \r\n", "S", "k", "   v   "},
    {"single quotes removed", "[S]\r\nk='v'\r\n", "S", "k", "v"},
    {"only outer quotes removed", "[S]\r\nk=\"'v'\"\r\n", "S", "k", "'v'"},
    {"mismatched quotes kept", "[S]\r\nk='v\"\r\n", "S", "k", "'v\""},
    {"lone quote kept", "[S]\r\nk=\"\r\n", "S", "k", "\""},
    {"no inline comments", "[S]\r\nk=v ;c\r\n", "S", "k", "v ;c"},
    {"value holds =", "[S]\r\nk=a=b\r\n", "S", "k", "a=b"},
    {"comment line not found", "[S]\r\n;k=v\r\n", "S", ";k", std::nullopt},
    {"comment with blanks not found", "[S]\r\n  ;k=v\r\n", "S", ";k", std::nullopt},
    {"semicolon inside key", "[S]\r\na;b=x\r\n", "S", "a;b", "x"},
    {"hash is text", "[S]\r\n#k=v\r\n", "S", "#k", "v"},
    {"empty key name", "[s]\r\n=val_no_key\r\n", "s", "", "val_no_key"},
    {"empty value is not the default", "[S]\r\nk=\r\n", "S", "k", ""},
    {"NUL bytes are text", "[S]\r\nk=a\0b\r\n"s, "S", "k", "a\0b"s},
};

TEST(ProfileRead, ParsesLinesAsWindowsDoes) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("f.ini");
  for (const LookupCase& c : kLookupCases) {
    WriteFile(file, c.content);
    // With a 260-byte buffer no value here is cut.
    const Stored stored = ReadString(c.section, c.key, "DEF", 260, file);
    const std::string expected = c.expected.value_or("DEF");
    // Only the first `result` bytes are compared, so the terminator is not checked here. An empty
    // value returns 0 and so compares as "", not as "DEF".
    EXPECT_EQ(stored.bytes.substr(0, stored.result), expected) << c.what;
  }
}

// Three 8-byte names, each with its NUL, make 27, which is the result; the final NUL brings the
// bytes to 28. Size 28 fits exactly but returns 26, which is size - 2. Size 27 cuts the last name
// to "section", giving 9+9+7+1+1 bytes and a result of 25. The blanks in "[ section1 ]" are
// trimmed.
TEST(ProfileRead, SectionNamesAreCutAsWindowsCutsThem) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("names.ini");
  WriteFile(file, "[ section1 ]\r\n[section2]\r\n[section3]\r\n");
  EXPECT_EQ(ReadSectionNames(29, file).result, 27u);
  EXPECT_EQ(ReadSectionNames(29, file).bytes, "section1\0section2\0section3\0\0"s);
  EXPECT_EQ(ReadSectionNames(28, file).result, 26u);
  const Stored cut = ReadSectionNames(27, file);
  EXPECT_EQ(cut.result, 25u);
  EXPECT_EQ(cut.bytes, "section1\0section2\0section\0\0"s);
  // Size 2 stores only the empty list's two NULs; size 0 stores nothing.
  EXPECT_EQ(ReadSectionNames(2, file).bytes, "\0\0"s);
  EXPECT_EQ(ReadSectionNames(0, file).bytes, "");

  // A missing file writes buffer[0] only.
  const Stored missing = ReadSectionNames(10, scratch.file("missing.ini"));
  EXPECT_EQ(missing.result, 0u);
  EXPECT_EQ(missing.bytes, "\0"s);
}

// The section list keeps both spellings, "a" and "A". The key list reads only the first matching
// section and lists its repeated key k twice.
TEST(ProfileRead, DuplicateSectionsAreAllListed) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("dup.ini");
  WriteFile(file, "[a]\r\nk=1\r\nk=2\r\n[A]\r\nj=3\r\n");
  EXPECT_EQ(ReadSectionNames(100, file).bytes, "a\0A\0\0"s);
  EXPECT_EQ(ReadString("a", nullptr, "", 100, file).bytes, "k\0k\0\0"s);
}

TEST(ProfileRead, KeyListSeesANewKeyLast) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("keys.ini");
  WriteFile(file, "[s]\r\nname1=val1\r\nname2=\r\nname3\r\nname4=val4\r\n");
  // "name1\0name2\0name4\0" makes 18. name2 with an empty value is listed, while name3, which has
  // no '=', is not.
  EXPECT_EQ(ReadString("s", nullptr, "", 100, file).result, 18u);
  ASSERT_EQ(platform::WritePrivateProfileStringA("s", "name5", "val5", file.c_str()), 1);
  const Stored keys = ReadString("s", nullptr, "", 100, file);
  EXPECT_EQ(keys.result, 24u);
  // The new key comes after name4, and the result grows by "name5\0", from 18 to 24.
  EXPECT_EQ(keys.bytes, "name1\0name2\0name4\0name5\0\0"s);
}

TEST(ProfileRead, EveryCallReadsTheFileAgain) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("refresh.ini");
  WriteFile(file, "[Test]\nProfileInt=123\n");
  // 421 is the default; it is returned only once the file is gone.
  EXPECT_EQ(platform::GetPrivateProfileIntA("Test", "ProfileInt", 421, file.c_str()), 123u);
  WriteFile(file, "[Test]\nProfileInt=124\n");
  EXPECT_EQ(platform::GetPrivateProfileIntA("Test", "ProfileInt", 421, file.c_str()), 124u);
  ::unlink(file.c_str());
  EXPECT_EQ(platform::GetPrivateProfileIntA("Test", "ProfileInt", 421, file.c_str()), 421u);
}

// The read cache keeps the parse of a settled file (older than its safety margin of 100 ms) and
// checks it against one stat of the path on every call. These rewrite the file in place, keep
// its size and put its modification time back, so only the change time tells them apart.

constexpr useconds_t kSettle = 150000;  // past the cache's safety margin

// Overwrites the file's bytes in place (same inode, same size) and restores its mtime.
void RewriteInPlaceKeepingTimes(const std::string& file, const std::string& content) {
  // The times are kept so they can be put back after the write.
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The content must have the file's current size, so size cannot show the change.
  ASSERT_EQ(static_cast<off_t>(content.size()), before.st_size);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // pwrite at offset 0 overwrites in place, so the inode stays the same.
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // This restores the access and modification times. The kernel still updates the change time,
  // which is the one thing left to tell the versions apart.
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // These checks confirm that neither the inode nor the restored modification time gives the
  // rewrite away.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

std::string CountFile(int value) {
  // Values with the same number of digits give files of the same size, as the in-place rewrite
  // requires. Examples are 1 to 4, or 100+i to 200+i for i below 100.
  return "[S]\r\nk=" + std::to_string(value) + "\r\n";
}

// Right after WriteFile the file is younger than the safety margin, so each call reads it afresh,
// and both rewrites are seen without waiting.
TEST(ProfileCache, InPlaceRewriteWithinTheSameTickIsSeen) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("tick.ini");
  WriteFile(file, CountFile(1));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 1u);
  RewriteInPlaceKeepingTimes(file, CountFile(2));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 2u);
  RewriteInPlaceKeepingTimes(file, CountFile(3));
  EXPECT_EQ(platform::ReadProfileString("S", "k", file), "3");
}

// The rewrite keeps the size and the modification time, so a cache that compared only those would
// still answer 1.
TEST(ProfileCache, SettledFileRewrittenInPlaceIsSeen) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("settled.ini");
  WriteFile(file, CountFile(1));
  ::usleep(kSettle);
  // The first read fills the cache, the second is answered from it.
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 1u);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 1u);
  RewriteInPlaceKeepingTimes(file, CountFile(2));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 2u);
  // Young again: read afresh until it settles, then cached anew; each state is seen.
  RewriteInPlaceKeepingTimes(file, CountFile(3));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 3u);
  ::usleep(kSettle);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 3u);
  RewriteInPlaceKeepingTimes(file, CountFile(4));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 4u);
}

// A file whose mtime was set back (as archives and copies do) is still young by its ctime.
TEST(ProfileCache, OldModificationTimeDoesNotMakeAFileCacheable) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("old.ini");
  WriteFile(file, CountFile(1));
  // The modification time is set far in the past. The utimensat call itself sets the change time
  // to now, and that keeps the file young.
  const struct timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                  {.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 1u);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 1u);
  RewriteInPlaceKeepingTimes(file, CountFile(2));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 2u);
}

// Each step changes a different property of the settled, cached file. Truncation changes the size
// and removes [T]. The write renames a new file over the old one, giving a new inode. unlink
// removes the path.
TEST(ProfileCache, ReplacedTruncatedAndRemovedFilesAreSeen) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("r.ini");
  WriteFile(file, CountFile(1) + "[T]\r\nj=1\r\n");
  ::usleep(kSettle);
  EXPECT_EQ(platform::ReadProfileString("T", "j", file), "1");
  EXPECT_EQ(platform::ReadProfileString("T", "j", file), "1");
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(CountFile(1).size())), 0);
  // Section T was cut off, so the read gives ReadProfileString's empty default.
  EXPECT_EQ(platform::ReadProfileString("T", "j", file), "");
  EXPECT_EQ(platform::ReadProfileString("S", "k", file), "1");
  ::usleep(kSettle);
  EXPECT_EQ(platform::ReadProfileString("S", "k", file), "1");
  ASSERT_EQ(platform::WriteProfileString("S", "k", "5", file), 1);  // renamed over
  EXPECT_EQ(platform::ReadProfileString("S", "k", file), "5");
  ::usleep(kSettle);
  EXPECT_EQ(platform::ReadProfileString("S", "k", file), "5");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(platform::ReadProfileString("S", "k", file), "");
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorFileNotFound);
}

// The path is asked in a different case from the file on disk. After the file is renamed to a
// third case, the same asked path must find it and not serve the cached content.
TEST(ProfileCache, SettledFileReachedThroughOtherCaseIsSeen) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("Case.ini");
  const std::string asked = scratch.file("CASE.INI");
  WriteFile(file, CountFile(1));
  ::usleep(kSettle);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, asked.c_str()), 1u);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, asked.c_str()), 1u);
  RewriteInPlaceKeepingTimes(file, CountFile(2));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, asked.c_str()), 2u);
  ASSERT_EQ(::rename(file.c_str(), scratch.file("case.INI").c_str()), 0);
  RewriteInPlaceKeepingTimes(scratch.file("case.INI"), CountFile(3));
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, asked.c_str()), 3u);
}

// Cached and uncached reads answer alike, lists and duplicates included.
TEST(ProfileCache, SettledFileFollowsTheSameRules) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("f.ini");
  // An upper-case [SECTION1] that repeats name1 follows. Every lookup of name1 must still find
  // val1 in the first section.
  WriteFile(file, F1("\r\n") + "[SECTION1]\r\nname1=shadowed\r\n");
  ::usleep(kSettle);
  // The first round reads the settled file afresh and fills the cache; the second is answered from
  // it.
  for (int round = 0; round < 2; ++round) {
    for (const ReadCase& c : kF1Cases) {
      if (c.section == nullptr) continue;  // the section list gains SECTION1
      const Stored stored = ReadString(c.section, c.key, c.defaultValue, c.size, file);
      EXPECT_EQ(stored.result, c.result) << c.what;
      EXPECT_EQ(stored.bytes, c.stored) << c.what;
    }
    EXPECT_EQ(ReadSectionNames(100, file).bytes, "section1\0section2\0SECTION1\0\0"s);
    EXPECT_TRUE(platform::ProfileSectionExists("Section2", file));
    // A null key gives 0 rather than the default 7.
    EXPECT_EQ(platform::GetPrivateProfileIntA("section1", nullptr, 7, file.c_str()), 0u);
  }
}

// Several threads read more settled files than the cache holds while the files change in
// place; every read sees the current content.
TEST(ProfileCache, ConcurrentReadersOfManyFilesSeeCurrentContent) {
  ScratchDirectory scratch;
  constexpr int kFiles = 40;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(scratch.file("m" + std::to_string(i) + ".ini"));
    WriteFile(files.back(), CountFile(100 + i));
  }
  ::usleep(kSettle);
  for (int generation = 0; generation < 2; ++generation) {
    const int base = generation == 0 ? 100 : 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          for (int i = 0; i < kFiles; ++i) {
            // The threads start 7 files apart, so they hit different files at the same moment.
            const int at = (i + t * 7) % kFiles;
            const auto value = platform::GetPrivateProfileIntA("S", "k", 0, files[at].c_str());
            // A wrong value is only counted here; the check is after the threads are joined.
            if (value != static_cast<std::uint32_t>(base + at)) ++wrong;
          }
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0) << "generation " << generation;
    // Every file moves from 100+i to 200+i in place. Generation 1 then fails on any cached answer
    // from generation 0.
    for (int i = 0; i < kFiles; ++i) RewriteInPlaceKeepingTimes(files[i], CountFile(200 + i));
  }
}

// A reader's successive calls never go back to an older version while a writer replaces the
// file.
TEST(ProfileCache, ReadersNeverSeeAnOlderVersion) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("v.ini");
  WriteFile(file, CountFile(0));
  ::usleep(kSettle);
  // The versions run from 1 to 60. Any value above 60, such as the default 999 that a read of a
  // missing file would give, counts as wrong. So the file must never be absent between versions.
  constexpr int kVersions = 60;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Each reader tracks the last value it saw; a drop below it means an older version came
      // back.
      std::uint32_t seen = 0;
      while (!done.load()) {
        const std::uint32_t value = platform::GetPrivateProfileIntA("S", "k", 999, file.c_str());
        if (value < seen || value > kVersions) ++wrong;
        seen = value;
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    // Each write replaces the whole file. The readers run until all 60 versions are written.
    ASSERT_EQ(platform::WriteProfileString("S", "k", std::to_string(v), file), 1);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(platform::GetPrivateProfileIntA("S", "k", 0, file.c_str()), 60u);
}

// ---------------------------------------------------------------------------------------------
// Integers.

struct IntCase {
  // The expected result with a default of -1, which reads as 0xFFFFFFFF in 32 unsigned bits.
  const char* value;
  std::uint32_t withMinusOne;
  // The expected result with a default of 1; only an empty value makes it differ from the column
  // above.
  std::uint32_t withOne;
};

// The value wraps modulo 2^32. 4294967296 gives 0 and 4294967297 gives 1, while -4294967297 is
// -(2^32+1), which gives 0xFFFFFFFF. Digits stop at the first non-digit, so "42A..." gives 42. A
// leading letter gives 0, not the default. The quotes are removed before parsing.
const IntCase kIntCases[] = {
    {"-1", 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"+1", 1, 1},
    {"4294967296", 0, 0},
    {"4294967297", 1, 1},
    {"-4294967297", 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"42A94967297", 42, 42},
    {"B4294967297", 0, 0},
    {"\"17\"", 17, 17},
    {"", 0xFFFFFFFFu, 1},  // an empty value counts as absent
};

TEST(ProfileInt, ParsesSignDigitsAndWraps) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("int.ini");
  for (const IntCase& c : kIntCases) {
    ASSERT_EQ(platform::WritePrivateProfileStringA("Test", "ProfileInt", c.value, file.c_str()), 1);
    EXPECT_EQ(platform::GetPrivateProfileIntA("Test", "ProfileInt", -1, file.c_str()),
              c.withMinusOne)
        << c.value;
    EXPECT_EQ(platform::GetPrivateProfileIntA("Test", "ProfileInt", 1, file.c_str()), c.withOne)
        << c.value;
  }
  EXPECT_EQ(platform::GetPrivateProfileIntA("Test", "missing", 5, file.c_str()), 5u);
  EXPECT_EQ(platform::GetPrivateProfileIntA("Missing", "ProfileInt", 5, file.c_str()), 5u);
  // A null section gives 0, not the default, when the file exists.
  EXPECT_EQ(platform::GetPrivateProfileIntA(nullptr, "ProfileInt", 5, file.c_str()), 0u);
}

TEST(ProfileInt, MissingFileGivesTheDefaultForEveryCombination) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("none.ini");
  for (const char* section : {"Test", static_cast<const char*>(nullptr)}) {
    for (const char* key : {"ProfileInt", static_cast<const char*>(nullptr)}) {
      // For a missing file even a null section or key gives the default, unlike the case above of
      // a file that exists.
      EXPECT_EQ(platform::GetPrivateProfileIntA(section, key, -1, file.c_str()), 0xFFFFFFFFu);
      EXPECT_EQ(platform::GetPrivateProfileIntA(section, key, 1, file.c_str()), 1u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing: byte-exact results.

struct Write {
  // A null key deletes the whole section; a null value deletes the key.
  const char* section;
  const char* key;
  const char* value;
};

struct WriteCase {
  const char* what;
  // When set, this is written to the file before the first write.
  std::optional<std::string> initial;  // none: the file is missing
  std::vector<Write> writes;
  std::string expected;
};

const std::string kFiveKeys =
    "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n"
    "[App2]\r\nkey4=string4\r\n[App3]\r\nkey5=string5\r\n";

// In "new keys after the last key", ";x=" is a comment line once written. So y, written after it,
// goes after z, the last real key, and ahead of ";x=". Deleting App3's only key keeps its header.
// Writing k=3 to the first [S] and then deleting S removes that first section and leaves the
// second.
const WriteCase kWriteCases[] = {
    {"building up a file",
     ""s,
     {{"App1", "key1", "string1"},
      {"App1", "key2", "string2"},
      {"App1", "key3", "string3"},
      {"App2", "key4", "string4"},
      {"App3", "key5", "string5"}},
     kFiveKeys},
    {"deleting a key, twice",
     kFiveKeys,
     {{"App1", "key2", nullptr}, {"App1", "key2", nullptr}},
     "[App1]\r\nkey1=string1\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n[App3]\r\nkey5="
     "string5\r\n"},
    {"deleting sections and the last key",
     kFiveKeys,
     {{"App1", nullptr, "string1"}, {"App2", nullptr, nullptr}, {"App3", "key5", nullptr}},
     "[App3]\r\n"},
    {"empty value into a missing file", std::nullopt, {{"App", "key", ""}}, "[App]\r\nkey=\r\n"},
    {"deleting a section of a missing file", std::nullopt, {{"App", nullptr, "x"}}, ""},
    {"deleting a key of a missing file", std::nullopt, {{"App", "key", nullptr}}, ""},
    {"NUL bytes before the first section kept",
     "Data \0 before \0 first \0 section"s,
     {{"section1", "key1", "string1"}},
     "Data \0 before \0 first \0 section\r\n[section1]\r\nkey1=string1\r\n"s},
    {"new keys after the last key, before comments",
     ";c0\r\n[S]\r\n;c1\r\nb=v\r\n;c2\r\na=v\r\n",
     {{"S", "z", ""}, {"S", ";x", ""}, {"S", "y", ""}, {"S", "a", ""}, {"S", "b", ""}},
     ";c0\r\n[S]\r\n;c1\r\nb=\r\n;c2\r\na=\r\nz=\r\ny=\r\n;x=\r\n"},
    {"deleting sections keeps their comments",
     ";c0\r\n[S]\r\n;c1\r\n[T]\r\n;c2\r\n",
     {{"S", nullptr, nullptr}, {"T", nullptr, nullptr}},
     ";c0\r\n;c1\r\n;c2\r\n"},
    {"replacing keeps the file's spelling",
     "[SeC]\r\n  KeY = old \r\nother=1\r\n",
     {{"sec", "key", "new"}},
     "[SeC]\r\nKeY=new\r\nother=1\r\n"},
    {"replacing the unterminated last line",
     "[S]\r\nk=old",
     {{"S", "k", "new"}},
     "[S]\r\nk=new\r\n"},
    {"new key under an unterminated header", "[S]", {{"S", "k", "v"}}, "[S]\r\nk=v\r\n"},
    {"new section after an unterminated line",
     "[S]\r\nk=v",
     {{"T", "a", "b"}},
     "[S]\r\nk=v\r\n[T]\r\na=b\r\n"},
    {"new key before a blank line and the next section",
     "[S]\r\na=1\r\n;c\r\n\r\n[T]\r\nb=2\r\n",
     {{"S", "z", "3"}},
     "[S]\r\na=1\r\nz=3\r\n;c\r\n\r\n[T]\r\nb=2\r\n"},
    {"names lose spaces, the value is kept as given",
     std::nullopt,
     {{" S ", " k ", " v "}},
     "[S]\r\nk= v \r\n"},
    {"foreign line ends kept", "[S]\nk=v\n", {{"S", "k2", "x"}}, "[S]\nk=v\nk2=x\r\n"},
    {"writes go to the first duplicate section",
     "[S]\r\nk=1\r\n[S]\r\nk=2\r\n",
     {{"S", "k", "3"}, {"S", nullptr, nullptr}},
     "[S]\r\nk=2\r\n"},
    {"deleting an absent key changes nothing",
     "[S]\r\nk = v\r\n",
     {{"S", "x", nullptr}, {"T", "x", nullptr}, {"T", nullptr, nullptr}},
     "[S]\r\nk = v\r\n"},
    {"empty names", std::nullopt, {{"", "", "v"}}, "[]\r\n=v\r\n"},
    {"lines without = go with their section",
     "[S]\r\nk=v\r\nloose\r\n[T]\r\n",
     {{"S", nullptr, nullptr}},
     "[T]\r\n"},
};

TEST(ProfileWrite, ProducesExactBytes) {
  for (const WriteCase& c : kWriteCases) {
    // Each case gets a fresh directory, so no file or temporary carries over to the next case.
    ScratchDirectory scratch;
    const std::string file = scratch.file("w.ini");
    if (c.initial) WriteFile(file, *c.initial);
    for (const Write& w : c.writes) {
      EXPECT_EQ(platform::WritePrivateProfileStringA(w.section, w.key, w.value, file.c_str()), 1)
          << c.what;
    }
    // The file must exist even when the expected content is empty, as after a delete against a
    // missing file.
    ASSERT_TRUE(Exists(file)) << c.what;
    EXPECT_EQ(ReadFile(file), c.expected) << c.what;
    // Only the profile file may remain; a temporary left beside it fails the case.
    EXPECT_EQ(Listing(scratch.path()), std::vector<std::string>{"w.ini"}) << c.what;
  }
}

// A write of the value a key holds already changes nothing on disk: no new file renamed over it
// (same inode), no new times, same bytes; and the file still holds the value. Any other write
// replaces the file.
TEST(ProfileWrite, ValueThatStandsLeavesTheFileUntouched) {
  // Writing the raw stored text, such as "\"v\"", leaves the file alone. Writing "v" over it
  // rewrites, because it is compared with the stored text and not with what a read returns.
  // "second of two keys" writes to the first k.
  const struct {
    const char* what;
    std::string initial;
    Write write;
    std::optional<std::string> rewritten;  // none: untouched
    const char* readBack;                  // what a read then finds
  } cases[] = {
      {"same value", "[S]\r\nk=v\r\n", {"S", "k", "v"}, std::nullopt, "v"},
      {"other case and spacing", "[s]\r\n  K = v \r\n", {"S", "k", "v"}, std::nullopt, "v"},
      {"unterminated last line", "[S]\r\nk=v", {"S", "k", "v"}, std::nullopt, "v"},
      {"foreign line end", "[S]\nk=v\n", {"S", "k", "v"}, std::nullopt, "v"},
      {"empty value", "[S]\r\nk=\r\n", {"S", "k", ""}, std::nullopt, ""},
      {"quotes as stored", "[S]\r\nk=\"v\"\r\n", {"S", "k", "\"v\""}, std::nullopt, "v"},
      {"first of two keys", "[S]\r\nk=1\r\nk=2\r\n", {"S", "k", "1"}, std::nullopt, "1"},
      {"quotes a read removes", "[S]\r\nk=\"v\"\r\n", {"S", "k", "v"}, "[S]\r\nk=v\r\n", "v"},
      {"trailing blank written", "[S]\r\nk=v\r\n", {"S", "k", "v "}, "[S]\r\nk=v \r\n", "v"},
      {"second of two keys",
       "[S]\r\nk=1\r\nk=2\r\n",
       {"S", "k", "2"},
       "[S]\r\nk=2\r\nk=2\r\n",
       "2"},
      {"only in a later duplicate section",
       "[S]\r\n[S]\r\nk=v\r\n",
       {"S", "k", "v"},
       "[S]\r\nk=v\r\n[S]\r\nk=v\r\n",
       "v"},
      {"other value", "[S]\r\nk=v\r\n", {"S", "k", "w"}, "[S]\r\nk=w\r\n", "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    const std::string file = scratch.file("u.ini");
    WriteFile(file, c.initial);
    // Old enough for the read cache, and with times that a rewrite would visibly change.
    const struct timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                    {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Each write happens twice. In a rewritten case the second write finds the value standing, so
    // after the loop the file has been replaced exactly once, and no error is left after either
    // write.
    for (int repeat = 0; repeat < 2; ++repeat) {
      ASSERT_EQ(platform::WritePrivateProfileStringA(c.write.section, c.write.key, c.write.value,
                                                     file.c_str()),
                1);
      EXPECT_EQ(platform::ProfileLastError(), 0u);
    }
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A rename-replace gives a new inode, and an in-place write would change the modification and
    // change times. So all three must match for the file to count as untouched.
    const bool untouched = after.st_ino == before.st_ino &&
                           after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                           after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                           after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                           after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    EXPECT_EQ(untouched, !c.rewritten.has_value());
    // An untouched file must still hold its original bytes.
    EXPECT_EQ(ReadFile(file), c.rewritten.value_or(c.initial));
    EXPECT_EQ(platform::ReadProfileString(c.write.section, c.write.key, file), c.readBack);
  }
}

TEST(ProfileWrite, RejectsBadArgumentsWithWindowsErrors) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("e.ini");
  // A null section with a key fails with file-not-found and creates no file.
  EXPECT_EQ(platform::WritePrivateProfileStringA(nullptr, "key", "string", file.c_str()), 0);
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(Exists(file));

  EXPECT_EQ(platform::WritePrivateProfileStringA("App", "key", "string", ""), 0);
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorAccessDenied);

  const std::string nested = scratch.file("no/such/dir/e.ini");
  EXPECT_EQ(platform::WritePrivateProfileStringA("App", "key", "string", nested.c_str()), 0);
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorPathNotFound);

  // The cache flush of Windows: nothing to do, success.
  EXPECT_EQ(platform::WritePrivateProfileStringA(nullptr, nullptr, nullptr, file.c_str()), 1);
  EXPECT_FALSE(Exists(file));
}

TEST(ProfileWrite, NewFileSucceedsWithFileNotFoundLeftBehind) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("n.ini");
  EXPECT_EQ(platform::WritePrivateProfileStringA("App", "key", "v", file.c_str()), 1);
  // Creating the file succeeds, yet file-not-found is left as the last error. Callers must look at
  // the return value, not the last error.
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::WritePrivateProfileStringA("App", "key", "w", file.c_str()), 1);
  // Once the file exists, the next write leaves no error.
  EXPECT_EQ(platform::ProfileLastError(), 0u);
}

// Windows writes CR and LF raw and breaks the file's structure; here they are refused.
TEST(ProfileWrite, RefusesLineBreaksThatWouldInjectLines) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("i.ini");
  WriteFile(file, "[S]\r\nk=v\r\n");
  // CR or LF in the value, the key or the section is refused; the last error is checked only after
  // the third call.
  EXPECT_EQ(platform::WritePrivateProfileStringA("S", "k", "x\r\n[T]\r\na=b", file.c_str()), 0);
  EXPECT_EQ(platform::WritePrivateProfileStringA("S", "k\nx", "v", file.c_str()), 0);
  EXPECT_EQ(platform::WritePrivateProfileStringA("S\r", "k", "v", file.c_str()), 0);
  EXPECT_EQ(platform::ProfileLastError(), platform::kErrorInvalidParameter);
  // None of the refused writes changed the file.
  EXPECT_EQ(ReadFile(file), "[S]\r\nk=v\r\n");
}

TEST(ProfileWrite, KeepsPermissionBits) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("p.ini");
  WriteFile(file, "[S]\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // The file is replaced by a new one, and the test expects the old 0640 mode on it.
  ASSERT_EQ(platform::WritePrivateProfileStringA("S", "k", "v", file.c_str()), 1);
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(ProfileWrite, ReplacesTheFileALinkNames) {
  ScratchDirectory scratch;
  const std::string real = scratch.file("real.ini");
  const std::string link = scratch.file("link.ini");
  WriteFile(real, "[S]\r\n");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The write goes through the link to its target. The link itself stays a symlink and is not
  // replaced by a regular file.
  ASSERT_EQ(platform::WritePrivateProfileStringA("S", "k", "v", link.c_str()), 1);
  EXPECT_EQ(ReadFile(real), "[S]\r\nk=v\r\n");
  struct stat info;
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(ProfileConvenience, ReadsWritesAndTellsSections) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("c.ini");
  EXPECT_FALSE(platform::ProfileSectionExists("S", file));
  EXPECT_EQ(platform::WriteProfileString("S", "k", "\"0123456789\"", file), 1);
  // The quotes stored with the value are removed on read, and the names match in any case.
  EXPECT_EQ(platform::ReadProfileString("s", "K", file), "0123456789");
  // The size counts the NUL, so 5 gives four characters.
  EXPECT_EQ(platform::ReadProfileString("S", "k", file, 5), "0123");
  EXPECT_EQ(platform::ReadProfileString("S", "missing", file), "");
  // Blanks around the section name are trimmed.
  EXPECT_TRUE(platform::ProfileSectionExists(" s ", file));
  EXPECT_FALSE(platform::ProfileSectionExists("T", file));
}

// ---------------------------------------------------------------------------------------------
// File names.

TEST(ProfileNames, BareNameLivesInTheWindowsDirectory) {
  AgentSandbox sandbox;
  ScratchDirectory current;
  const std::string saved = platform::AbsolutePath(".");
  ASSERT_EQ(::chdir(current.path().c_str()), 0);
  WriteFile(current.file("winetest.ini"), "[section1]\r\nname1=val1\r\n");
  // A bare name is not looked up in the current directory. The read gets the default although the
  // current directory holds winetest.ini.
  EXPECT_EQ(ReadString("section1", "name1", "default", 260, "winetest.ini").bytes, "default\0"s);

  ASSERT_EQ(platform::WritePrivateProfileStringA("section1", "name1", "val1", "winetest.ini"), 1);
  // The write goes to the sandbox's windows directory. A read under another case then finds it,
  // and the current directory's file stays as it was.
  EXPECT_EQ(ReadFile(sandbox.windowsFile("winetest.ini")), "[section1]\r\nname1=val1\r\n");
  EXPECT_EQ(ReadString("section1", "name1", "default", 260, "WINETEST.INI").bytes, "val1\0"s);
  EXPECT_EQ(ReadFile(current.file("winetest.ini")), "[section1]\r\nname1=val1\r\n");
  // Restores the working directory for the tests that follow.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST(ProfileNames, PathsAreFoundWhateverTheirCase) {
  ScratchDirectory scratch;
  ASSERT_EQ(::mkdir(scratch.file("Agent").c_str(), 0755), 0);
  const std::string real = scratch.file("Agent/NV_RTEST.INI");
  WriteFile(real, "[Tests]\r\nCount=1\r\n");

  const std::string asked = scratch.file("agent/nv_rtest.ini");
  // Both the directory and the file are matched whatever their case, and the write updates the
  // real file without renaming it.
  EXPECT_EQ(platform::GetPrivateProfileIntA("TESTS", "count", 0, asked.c_str()), 1u);
  ASSERT_EQ(platform::WritePrivateProfileStringA("Tests", "Count", "2", asked.c_str()), 1);
  EXPECT_EQ(ReadFile(real), "[Tests]\r\nCount=2\r\n");

  // A new file gets the name as given, in the directory that matched.
  const std::string fresh = scratch.file("AGENT/New.Ini");
  // "AGENT" resolves to the existing "Agent", and the new file keeps the name "New.Ini" as given.
  ASSERT_EQ(platform::WritePrivateProfileStringA("S", "k", "v", fresh.c_str()), 1);
  EXPECT_TRUE(Exists(scratch.file("Agent/New.Ini")));
  // Two entries, NV_RTEST.INI and New.Ini, with no second copy of either.
  EXPECT_EQ(Listing(scratch.file("Agent")).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Concurrency: atomic replacement and serialised writers.

// Waits for a child and returns its exit status, or -1 when it did not exit normally.
int ExitStatusOf(pid_t pid) {
  int status = 0;
  // A child killed by a signal is not WIFEXITED and gives -1.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The number of keys each writer process adds to the shared section.
constexpr int kKeysPerWriter = 150;

std::string KeyName(int writer, int index) {
  return "w" + std::to_string(writer) + "k" + std::to_string(index);
}
std::string ValueOf(int writer, int index) {
  // The value is derived from the key, so any line can be checked alone. For example, writer 1,
  // index 3 gives key "w1k3" and value "value-1-23757", since 3 * 7919 = 23757.
  return "value-" + std::to_string(writer) + "-" + std::to_string(index * 7919);
}

// Checks one snapshot of the file: only whole, expected lines.
bool SnapshotIsWhole(const std::string& content) {
  // An empty snapshot counts as whole.
  if (content.empty()) return true;
  // A file cut mid-write would not end in CRLF.
  if (content.size() < 2 || content.compare(content.size() - 2, 2, "\r\n") != 0) return false;
  std::size_t begin = 0;
  while (begin < content.size()) {
    // The content ends in "\r\n", so find always succeeds before `begin` reaches the end.
    const std::size_t end = content.find("\r\n", begin);
    const std::string line = content.substr(begin, end - begin);
    begin = end + 2;
    if (line == "[Shared]") continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = line.substr(0, equals);
    int writer = 0;
    int index = 0;
    // The writer and index parsed from the key regenerate the only value that line may hold.
    if (std::sscanf(key.c_str(), "w%dk%d", &writer, &index) != 2) return false;
    if (line.substr(equals + 1) != ValueOf(writer, index)) return false;
  }
  return true;
}

void RunWriter(int writer, const std::string& file) {
  // This runs in a forked child and ends it with _exit; it never returns into the test framework.
  // A failed write exits 2.
  for (int i = 0; i < kKeysPerWriter; ++i) {
    if (platform::WriteProfileString("Shared", KeyName(writer, i), ValueOf(writer, i), file) != 1) {
      ::_exit(2);
    }
  }
  ::_exit(0);
}

// Reads until the parent closes the pipe; exits 1 on a torn snapshot.
void RunReader(int stopFd, const std::string& file) {
  for (;;) {
    char byte;
    // The stop pipe is non-blocking. read returns -1 while the parent holds the write end and 0
    // once the parent closes it.
    if (::read(stopFd, &byte, 1) == 0) break;
    const std::optional<std::string> content = platform::ReadWholeFile(file);
    if (content && !SnapshotIsWhole(*content)) ::_exit(1);
    std::vector<char> names(4096);
    // This also drives the key-list read path alongside the writers; its result is not checked.
    platform::GetPrivateProfileStringA("Shared", nullptr, "", names.data(), 4096, file.c_str());
  }
  ::_exit(0);
}

TEST(ProfileConcurrency, WritersLoseNothingAndReadersSeeWholeFiles) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("shared.ini");
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  // Non-blocking so the reader can poll for the stop signal between snapshots.
  ASSERT_EQ(::fcntl(stop[0], F_SETFL, O_NONBLOCK), 0);

  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  // The reader closes its copy of the write end, so only the parent's close can give it end of
  // file.
  if (reader == 0) {
    ::close(stop[1]);
    RunReader(stop[0], file);
  }
  ::close(stop[0]);
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) RunWriter(w, file);
  }
  // The writers are waited for before the pipe is closed, so the reader covers the whole time of
  // writing.
  for (pid_t writer : writers) EXPECT_EQ(ExitStatusOf(writer), 0);
  ::close(stop[1]);
  EXPECT_EQ(ExitStatusOf(reader), 0) << "a reader saw a torn file";

  // Every key of both writers must be present, so no write was lost to another writer's
  // replacement.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kKeysPerWriter; ++i) {
      EXPECT_EQ(platform::ReadProfileString("Shared", KeyName(w, i), file), ValueOf(w, i));
    }
  }
  // No temporary file is left behind.
  EXPECT_EQ(Listing(scratch.path()), std::vector<std::string>{"shared.ini"});
}

TEST(ProfileConcurrency, StaleTemporariesOfDeadWritersAreRemoved) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("s.ini");
  // A child that is forked, exits and is reaped gives a pid with no live process behind it.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(ExitStatusOf(dead), 0);

  const std::string stale = scratch.file(".s.ini.nvkq-" + std::to_string(dead) + "-0.tmp");
  // getppid() names the test's parent, which is alive, so its temporary must be left alone.
  const std::string live = scratch.file(".s.ini.nvkq-" + std::to_string(::getppid()) + "-0.tmp");
  WriteFile(stale, "half a fi");
  WriteFile(live, "in progress");
  // The write removes the temporary of the dead pid and keeps the live one.
  ASSERT_EQ(platform::WritePrivateProfileStringA("S", "k", "v", file.c_str()), 1);
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(live));
  EXPECT_EQ(ReadFile(file), "[S]\r\nk=v\r\n");
}

TEST(ProfileConcurrency, KilledWriterLeavesAWholeFileAndNoTemporary) {
  ScratchDirectory scratch;
  const std::string file = scratch.file("k.ini");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    // The writer loops until killed and sends the ready byte after its first write completes.
    for (int i = 0;; ++i) {
      EXPECT_EQ(platform::WriteProfileString("Shared", KeyName(0, i), ValueOf(0, i), file), 1);
      if (i == 0) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::usleep(20000);  // let it get into the middle of some write
  ::kill(writer, SIGKILL);
  // The writer ended by SIGKILL gives -1.
  EXPECT_EQ(ExitStatusOf(writer), -1);

  // Whatever instant the kill hit, the file on disk is a whole earlier version.
  EXPECT_TRUE(SnapshotIsWhole(ReadFile(file)));
  ASSERT_EQ(platform::WriteProfileString("Shared", KeyName(1, 0), ValueOf(1, 0), file), 1);
  // The next write removes the dead writer's temporary, leaving only the profile file.
  EXPECT_EQ(Listing(scratch.path()), std::vector<std::string>{"k.ini"});
  // The first key, written before the ready byte, survived the kill.
  EXPECT_EQ(platform::ReadProfileString("Shared", KeyName(0, 0), file), ValueOf(0, 0));
}

}  // namespace
