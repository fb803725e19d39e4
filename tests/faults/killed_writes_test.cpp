// The agent killed at random moments while it writes its profile files: every exchange file
// stays whole (its old or its new content), and the next writer removes what the dead one left.
#include <atomic>
#include <random>
#include <regex>
#include <set>

#include "tests/faults/agent_harness.h"

namespace {

using faults::WaitFor;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kTestQuery = "LANG=EN&OPTION=TEST&d1&d2&end";

// The padding of request i of a round: its length tells a cut value from a whole one.
std::size_t PaddingOf(int request) {
  return 50 + static_cast<std::size_t>(request * 37 % 400);
}

std::string ParamsQuery(int round, int request) {
  return "LANG=EN&V=" + std::to_string(round) + "-" + std::to_string(request) +
         "&P=" + std::string(PaddingOf(request), 'x') + "&END";
}

// Every line is a whole section header or a whole "key=value" line, and the text ends with a
// line end: a torn write would cut its last line.
void ExpectWholeProfileText(const std::string& path) {
  if (!testing_support::Exists(path)) return;
  const std::string text = ReadFile(path);
  if (text.empty()) return;
  EXPECT_EQ(text.back(), '\n') << path << " ends mid-line:\n" << text.substr(0, 2000);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      const bool section = line.front() == '[' && line.back() == ']';
      EXPECT_TRUE(section || line.find('=') != std::string::npos) << path << ": " << line;
    }
    start = end + 1;
  }
}

std::vector<std::string> TemporariesIn(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : faults::fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".nvkq-") != std::string::npos && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

class KilledWrites : public faults::AgentFixture {
 protected:
  void SetUp() override {
    InstallAgent();
    WriteFile(file("NV_REM.INI"),
              "[Diagnostics]\r\nQDXFrontEndVersion=1\r\n"
              "[S1]\r\nTitle=Disk\r\nNumberOfTests=2\r\n1Media=0\r\n1Keyword=Read\r\n"
              "1Description=Read Test\r\n2Media=0\r\n2Keyword=Seek\r\n2Description=Seek\r\n"
              "[S2]\r\nTitle=Ram\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=March\r\n"
              "1Description=March C\r\n");
    WriteFile(file("NOW.LOG"), "[System]\r\nMachine=Stand-in\r\n");
    Script("RunMs", "0");
    // A large settings file makes every rewrite take long enough for the kills to land in it.
    std::string padding = "[Padding]\r\n";
    for (int i = 0; i < kPaddingKeys; ++i) {
      padding += "Key" + std::to_string(i) + "=" + std::string(100, 'p') + "\r\n";
    }
    WriteFile(file("NVKQDXAG.INI"), padding);
  }

  static constexpr int kPaddingKeys = 10000;

  // Checks the files the agent writes: whole, and holding only whole values.
  void CheckFiles(int rounds) {
    for (const char* name : {"NVKQDXAG.INI", "NVKQDXWA.INI", "NV_RTEST.INI", "ZUDURIZ.INI"}) {
      ExpectWholeProfileText(file(name));
    }
    ExpectWholeProfileText(sandbox_.windowsFile("NVKQDXWA.INI"));
    ExpectWholeProfileText(sandbox_.windowsFile("Nvkdiag.ini"));

    const std::string lastKey = "Key" + std::to_string(kPaddingKeys - 1);
    EXPECT_EQ(platform::ReadProfileString("Padding", lastKey, file("NVKQDXAG.INI")),
              std::string(100, 'p'));

    const std::string params =
        platform::ReadProfileString("SETTINGS", "RequestParams", file("NVKQDXAG.INI"));
    std::smatch match;
    static const std::regex pattern("LANG=EN&V=([0-9]+)-([0-9]+)&P=(X+)&END");
    if (!params.empty() && params != "LANG=EN" && params != "LANG=EN&OPTION=TEST&D1&D2&END") {
      ASSERT_TRUE(std::regex_match(params, match, pattern)) << params;
      EXPECT_LT(std::stoi(match[1]), rounds);
      EXPECT_EQ(match[3].length(), static_cast<long>(PaddingOf(std::stoi(match[2])))) << params;
    }

    const std::set<std::string> entries = {"S1, Read", "S1, Seek", "S2, March"};
    for (const std::string& requestFile : {file("NV_RTEST.INI"), file("NVKQDXWA.INI")}) {
      for (const char* key : {"1", "2", "3"}) {
        const std::string value = platform::ReadProfileString("Remote Tests", key, requestFile);
        if (!value.empty()) {
          EXPECT_EQ(entries.count(value), 1u) << requestFile << " " << value;
        }
      }
      const std::string count =
          platform::ReadProfileString("Remote Tests", "NumberOfTests", requestFile);
      EXPECT_TRUE(count.empty() || count == "3") << requestFile << " " << count;
    }
    const std::string mark = Handshake("QDXStart");
    EXPECT_TRUE(mark.empty() || mark == "0" || mark == "1") << mark;
    const std::string command = Handshake("Command");
    if (!command.empty()) {
      // The profile functions drop the blank that ends the command.
      EXPECT_EQ(command, dir() + "NVKDIAG.EXE -s -rnv_rtest.ini");
    }
  }
};

TEST_F(KilledWrites, ExchangeFilesStayWholeAndTemporariesAreCleared) {
  std::mt19937 random(20261212);
  constexpr int kRounds = 12;
  std::size_t leftBehind = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NE(StartAgent(), 0) << "round " << round;
    const int port = port_;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < 3; ++client) {
      clients.emplace_back([&, client] {
        for (int i = client; !stop.load(); i += 3) {
          (void)http_test::Get(port, "/QDX?" + ParamsQuery(round, i));
        }
      });
    }
    clients.emplace_back([&] {
      while (!stop.load()) (void)http_test::Get(port, std::string("/QDX?") + kTestQuery);
    });
    // Even rounds kill at a random moment; odd rounds as soon as a temporary appears, which
    // lands the kill inside a write.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(
            round % 2 == 0 ? std::uniform_int_distribution<int>(20, 250)(random) : 1000);
    while (std::chrono::steady_clock::now() < deadline &&
           (round % 2 == 0 || TemporariesIn(dir()).empty())) {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 2 == 0 ? 1000 : 0));
    }
    KillAgent();
    stop = true;
    for (std::thread& client : clients) client.join();
    // The stand-in of the last launch may still be writing its own files.
    ASSERT_TRUE(WaitFor([&] { return StandInProcesses().empty(); }));
    CheckFiles(kRounds);
    leftBehind += TemporariesIn(dir()).size() + TemporariesIn(sandbox_.windowsFile("")).size();
  }
  // How often a kill caught the agent between creating and renaming a temporary.
  RecordProperty("TemporariesLeftByKilledAgents", static_cast<int>(leftBehind));

  // The next writers of every file remove the temporaries the killed agents left behind.
  ASSERT_NE(StartAgent(), 0);
  (void)Page(ParamsQuery(kRounds, 0));
  (void)Page(kTestQuery);
  ASSERT_TRUE(WaitFor([&] { return StandInProcesses().empty(); }));
  (void)Page();  // completes the run and restores what the launch changed
  CheckFiles(kRounds + 1);
  EXPECT_EQ(TemporariesIn(dir()), std::vector<std::string>());
  EXPECT_EQ(TemporariesIn(sandbox_.windowsFile("")), std::vector<std::string>());
  EXPECT_TRUE(AgentAlive());
}

}  // namespace
