// The real agent program, started from a copy of the staged agent directory: it publishes its
// URL, answers pages and images over HTTP, ignores a second copy, and stops on SIGTERM or "-c".
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/agent_program.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::HttpGet;
using agent_program::HttpSend;
using agent_program::Process;
using agent_program::PublishedUrl;
using testing_support::AgentSandbox;

class AgentProgramTest : public ::testing::Test {
 protected:
  AgentProgramTest() {
    ::setenv("NVKQDX_LISTEN", "127.0.0.1:0", 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    program_ = agent_program::CopyStagedAgent(sandbox_);
  }
  ~AgentProgramTest() override { ::unsetenv("NVKQDX_LISTEN"); }

  // Starts the agent without switches and waits until it listens; the port.
  int StartListening() {
    agent_ = Process(program_, {});
    const int port = agent_.listeningPort();
    EXPECT_NE(port, 0) << "standard error so far: " << agent_.errors();
    return port;
  }

  AgentSandbox sandbox_;
  std::string program_;
  Process agent_;
};

TEST_F(AgentProgramTest, ServesPagesAndImagesAndWithdrawsItsUrlOnSigterm) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  const int port = StartListening();
  ASSERT_NE(port, 0);
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");

  const std::string page = HttpGet(port, "/QDX?LC");
  EXPECT_EQ(page.rfind("HTTP/1.", 0), 0u) << page;
  EXPECT_NE(page.find(" 200 "), std::string::npos) << page.substr(0, 200);

  const std::string image = HttpGet(port, "/QDX/nvkdiag.gif");
  EXPECT_NE(image.find(" 200 "), std::string::npos) << image.substr(0, 200);
  EXPECT_NE(image.find("\r\n\r\nGIF8"), std::string::npos);

  // A second copy without a switch ends at once and leaves everything as it was.
  Process second(program_, {});
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(PublishedUrl(), "/QDX?LC");
  EXPECT_NE(HttpGet(port, "/QDX/OK.GIF").find(" 200 "), std::string::npos);

  ASSERT_TRUE(agent_.signal(SIGTERM));
  EXPECT_EQ(agent_.waitForExit(), 0);
  EXPECT_EQ(PublishedUrl(), "");
}

TEST_F(AgentProgramTest, StopSwitchEndsTheRunningAgent) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  ASSERT_NE(StartListening(), 0);
  Process stopper(program_, {"-c"});
  EXPECT_EQ(stopper.waitForExit(), 0);
  EXPECT_EQ(agent_.waitForExit(), 0);
  EXPECT_EQ(PublishedUrl(), "");
}

// ---- The setup password, end to end ------------------------------------------------------------

// "name=value" of the response's session cookie, or empty.
std::string SessionCookie(const std::string& response) {
  const std::string header = "Set-Cookie: QDXSESSION=";
  const std::size_t at = response.find(header);
  if (at == std::string::npos) return "";
  const std::size_t end = response.find(';', at);
  return response.substr(at + 12, end - at - 12);
}

bool Prompts(const std::string& page) {
  return page.find("<form name=\"PasswordForm\"") != std::string::npos;
}

class AgentPasswordTest : public AgentProgramTest {
 protected:
  void SetPassword(const std::string& password) {
    const std::string command = "printf '" + password + "\\n" + password + "\\n' | '" +
                                sandbox_.agentFile("nvkqdx-password") + "' set --dir '" +
                                sandbox_.agentDirectory() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

// "K3Y9" and "K3Y8" as the page's control scrambles them (key 3, 6, 1, 5, 2) and the browser
// form-encodes them.
constexpr const char* kRightField = "Password=N9Z%3E";
constexpr const char* kWrongField = "Password=N9Z%3D";

TEST_F(AgentPasswordTest, PasswordSetPromptsRefusesAndAdmitsOneBrowser) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  SetPassword("K3Y9");
  const int port = StartListening();
  ASSERT_NE(port, 0);

  // The entry URL redirects to the prompt, which shows the form with the control.
  const std::string entry = HttpSend(port, "GET", "/QDX?LC");
  EXPECT_NE(entry.find("mydest += '&OPTION=PASSWORD';"), std::string::npos) << entry;
  const std::string prompt = HttpSend(port, "GET", "/QDX?LC&LANG=en-US&URL=x&OPTION=PASSWORD");
  EXPECT_TRUE(Prompts(prompt)) << prompt;
  EXPECT_NE(prompt.find("id=\"password-control\""), std::string::npos);

  // A wrong password: the alert and the prompt again, no session.
  const std::string refused = HttpSend(port, "POST", "/QDX?LC&LANG=EN", "", kWrongField);
  EXPECT_NE(refused.find("alert('Passwords do not match!"), std::string::npos) << refused;
  EXPECT_TRUE(Prompts(refused));
  EXPECT_EQ(SessionCookie(refused), "");

  // The right one: the diagnostics page and a session cookie for this browser only.
  const std::string admitted = HttpSend(port, "POST", "/QDX?LC&LANG=EN", "", kRightField);
  EXPECT_FALSE(Prompts(admitted)) << admitted;
  EXPECT_EQ(admitted.find("Passwords do not match!"), std::string::npos);
  EXPECT_NE(admitted.find("HttpOnly"), std::string::npos);
  EXPECT_NE(admitted.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = SessionCookie(admitted);
  ASSERT_EQ(cookie.size(), std::string("QDXSESSION=").size() + 32) << cookie;
  EXPECT_FALSE(Prompts(HttpSend(port, "GET", "/QDX?LC&LANG=EN&OPTION=PASSWORD", cookie)));

  // A second browser is still asked.
  EXPECT_TRUE(Prompts(HttpSend(port, "GET", "/QDX?LC&LANG=EN&OPTION=PASSWORD")));
  // The scrambled password is not kept in the settings file.
  const std::string settings = testing_support::ReadFile(sandbox_.agentFile("NVKQDXAG.INI"));
  EXPECT_EQ(settings.find("N9Z"), std::string::npos) << settings;

  ASSERT_TRUE(agent_.signal(SIGTERM));
  EXPECT_EQ(agent_.waitForExit(), 0);
}

TEST_F(AgentPasswordTest, NoPasswordSetAsksNothing) {
  ASSERT_TRUE(fs::exists(program_)) << program_;
  const int port = StartListening();
  ASSERT_NE(port, 0);
  const std::string entry = HttpSend(port, "GET", "/QDX?LC");
  EXPECT_NE(entry.find("mydest += '&OPTION=INSPECT';"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("OPTION=PASSWORD"), std::string::npos);
  EXPECT_FALSE(Prompts(HttpSend(port, "GET", "/QDX?LC&LANG=EN&OPTION=PASSWORD")));
  ASSERT_TRUE(agent_.signal(SIGTERM));
  EXPECT_EQ(agent_.waitForExit(), 0);
}

}  // namespace
