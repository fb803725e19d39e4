// Attacks on a real agent on 127.0.0.1, each as an attacker would try it, with the scriptable
// stand-in as the diagnostics program: nothing may run (no start of the program) and nothing may
// show (no text of the exchange files), while the right way still works.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mgmtlib/password_store.h"
#include "platform/http_server_tags.h"
#include "platform/profile.h"
#include "platform/tls_certificate.h"
#include "platform/unique_fd.h"
#include "tests/support/agent_program.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::Process;
using testing_support::AgentSandbox;
using testing_support::ReadFile;
using testing_support::WriteFile;

// "ABC", the password these tests set, as the page's control scrambles it.
constexpr const char* kScrambledPassword = "DHD";

// A raw exchange with the agent from `source` (an address of 127.0.0.0/8); the whole response.
std::string Exchange(int port, const std::string& request, const char* source = "127.0.0.1") {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return "";
  timeval timeout{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string response;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    response.append(buffer, static_cast<std::size_t>(got));
  }
  return response;
}

// A GET with the given extra header lines (each ending in CRLF); Host 127.0.0.1 unless given.
std::string Get(int port, const std::string& target, const std::string& headers = "") {
  const bool ownHost = headers.find("Host:") != std::string::npos;
  return Exchange(port, "GET " + target + " HTTP/1.0\r\n" + (ownHost ? "" : "Host: 127.0.0.1\r\n") +
                            headers + "\r\n");
}

int Status(const std::string& response) {
  return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

// The session cookie a response sets; empty when none.
std::string SessionCookie(const std::string& response) {
  const std::string marker = "Set-Cookie: QDXSESSION=";
  const std::size_t at = response.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t end = response.find(';', at);
  return "QDXSESSION=" + response.substr(at + marker.size(), end - at - marker.size());
}

class Attacks : public ::testing::Test {
 protected:
  Attacks() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    program_ = agent_program::CopyStagedAgent(sandbox_);
    // The stand-in as the diagnostics program: what it was asked to do shows in its files.
    fs::copy_file(NVKQ_STANDIN_PATH, sandbox_.agentFile("NVKDIAG.EXE"),
                  fs::copy_options::overwrite_existing);
    // What must never reach a browser that has not entered the password.
    WriteFile(sandbox_.agentFile("Catalog.src"),
              "[Disk0]\r\nTitle=SECRET-DEVICE\r\nNumberOfTests=1\r\n1Media=0\r\n1Keyword=Q\r\n"
              "1Description=SECRET-TEST\r\n");
    WriteFile(sandbox_.agentFile("NV_REM.INI"), ReadFile(sandbox_.agentFile("Catalog.src")));
    const std::string record =
        "Processor\r\n______________________________________________\r\nSECRET-RECORD\r\n";
    WriteFile(sandbox_.agentFile("BASE.LOG"), record);
    WriteFile(sandbox_.agentFile("NOW.LOG"), record);
    WriteFile(sandbox_.agentFile("NV_RSTAT.INI"),
              "[Overall]\r\nNumberOfTests=1\r\nStatus=SECRET-STATUS\r\nPercentComplete=100\r\n");
    WriteFile(sandbox_.agentFile("NV_RERR.INI"),
              "[Error List]\r\nNumberOfErrors=1\r\n1Device=SECRET-ERROR\r\n");
    WriteFile(sandbox_.agentFile("Record.src"), record);
    WriteFile(sandbox_.agentFile("STANDIN.INI"),
              "[Script]\r\nCatalog=Catalog.src\r\nNowLogFile=Record.src\r\n");
  }

  int Start(const agent_program::Environment& environment = {}) {
    agent_program::Environment all = environment;
    if (std::none_of(all.begin(), all.end(),
                     [](const auto& variable) { return variable.first == "NVKQDX_LISTEN"; })) {
      all.emplace_back("NVKQDX_LISTEN", "127.0.0.1:0");
    }
    agent_ = Process(program_, {}, all);
    const int port = agent_.listeningPort();
    EXPECT_NE(port, 0) << agent_.errors();
    return port;
  }

  void SetPassword() { ASSERT_EQ(mgmtlib::SetPassword(sandbox_.agentDirectory(), "abc"), ""); }

  // How often the agent started the diagnostics program.
  int Launches() {
    return std::atoi(
        platform::ReadProfileString("Settings", "Counter", sandbox_.agentFile("ZUDURIZ.INI"))
            .c_str());
  }

  AgentSandbox sandbox_;
  std::string program_;
  Process agent_;
};

// With a setup password, a browser without a session gets the prompt and nothing else, however
// it asks; with the password entered the same requests work.
TEST_F(Attacks, WithoutTheSetupPasswordNothingRunsOrShows) {
  SetPassword();
  const int port = Start();
  ASSERT_NE(port, 0);
  const char* targets[] = {
      "/QDX?LC&LANG=EN&OPTION=INSPECT",
      "/QDX?LC&LANG=EN",
      "/QDX?LC&LANG=EN&OPTION=TEST&d1&end",
      "/QDX?LANG=EN&OPTION=INSPECT",
      "/QDX?LANG=EN",
      "/QDX/INSPECT.HTM",
      "/QDX/MONITOR.HTM?LANG=EN",
      "/QDX/CR.HTM?LC",
      "/QDX/CRMenu.htm?LC",
      "/QDX/CRMain.htm?LC",
      "/QDX?LC&LANG=EN&PASSWORD=XYZ&OPTION=INSPECT",
      "/QDX?PASSWORD&LANG=EN&OPTION=INSPECT",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const std::string response = Get(port, target);
    EXPECT_EQ(Status(response), 200) << response.substr(0, 300);
    EXPECT_EQ(response.find("SECRET"), std::string::npos) << response;
    EXPECT_EQ(Launches(), 0) << "the diagnostics program was started";
  }
  EXPECT_EQ(Status(Get(port, "/QDX/NV_REM.INI?LC")), 401);
  // The prompt is there to be answered: the right password opens the same pages.
  const std::string form = std::string("Password=") + kScrambledPassword;
  const std::string login =
      Exchange(port,
               "POST /QDX?LC&LANG=&OPTION=INSPECT HTTP/1.0\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n\r\n" + form);
  const std::string cookie = SessionCookie(login);
  ASSERT_FALSE(cookie.empty()) << login.substr(0, 400);
  EXPECT_EQ(Launches(), 1);
  (void)Get(port, "/QDX/CRMenu.htm?LC", "Cookie: " + cookie + "\r\n");
  EXPECT_NE(Get(port, "/QDX/CRMain.htm?LC", "Cookie: " + cookie + "\r\n").find("SECRET-RECORD"),
            std::string::npos);
}

// No request text makes the agent ask for a password that the library does not report.
TEST_F(Attacks, PasswordWordsDoNotMakeAPasswordRequired) {
  const int port = Start();
  ASSERT_NE(port, 0);
  (void)Get(port, "/QDX?PASSWORD");
  (void)Get(port, "/QDX?LANG=EN&PASSWORD=XYZ");
  const std::string page = Get(port, "/QDX?LC&LANG=EN&OPTION=INSPECT");
  EXPECT_EQ(page.find("PasswordForm"), std::string::npos) << page;
  EXPECT_EQ(Launches(), 1);
}

// Another site's page, or one that rebinds its own name to this machine, can neither start
// anything nor read a page; the agent's own names and plain scripts still can.
TEST_F(Attacks, ForeignHostsAndOtherSitesChangeAndReadNothing) {
  const int port = Start();
  ASSERT_NE(port, 0);
  const std::string foreignHost = "Host: rebind.attacker.example:" + std::to_string(port) + "\r\n";
  const struct {
    const char* target;
    std::string headers;
    int status;
  } attacks[] = {
      {"/QDX/INSPECT.HTM", foreignHost, 421},
      {"/QDX/CRMenu.htm", foreignHost, 421},
      {"/QDX/CRMain.htm", foreignHost, 421},
      {"/QDX?LC&LANG=EN", foreignHost, 421},
      {"/QDX/INSPECT.HTM", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/QDX?LC&LANG=EN&OPTION=INSPECT", "Sec-Fetch-Site: same-site\r\n", 403},
      {"/QDX?LC&LANG=EN&OPTION=INSPECT", "Origin: http://attacker.example\r\n", 403},
      {"/QDX/CRMenu.htm", "Origin: null\r\n", 403},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(std::string(attack.target) + " with " + attack.headers);
    const std::string response = Get(port, attack.target, attack.headers);
    EXPECT_EQ(Status(response), attack.status);
    EXPECT_EQ(response.find("SECRET"), std::string::npos);
    EXPECT_EQ(Launches(), 0);
  }
  // A cross-site navigation to the entry page shows it, and runs nothing.
  EXPECT_EQ(Status(Get(port, "/QDX?LC", "Sec-Fetch-Site: cross-site\r\n")), 200);
  EXPECT_EQ(Launches(), 0);
  // The machine's own name and a script without browser headers are served.
  const std::string hostName = platform::http::HostName();
  if (!hostName.empty()) {
    EXPECT_EQ(
        Status(Get(port, "/QDX/OK.GIF", "Host: " + hostName + ":" + std::to_string(port) + "\r\n")),
        200);
  }
  const std::string page = Get(port, "/QDX?LC&LANG=EN&OPTION=INSPECT",
                               "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1\r\n");
  EXPECT_EQ(Status(page), 200);
  EXPECT_EQ(Launches(), 1);
  // Every response says how it may be used.
  for (const std::string& response : {page, Get(port, "/QDX/OK.GIF")}) {
    EXPECT_NE(response.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(response.find("Content-Security-Policy: frame-ancestors 'self'"), std::string::npos);
    EXPECT_NE(response.find("Referrer-Policy: no-referrer"), std::string::npos);
  }
  EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos);
}

// Hundreds of connections that never finish their request head, from two other addresses, keep
// nobody out, and each is cut once its head is overdue; so is one that sends only blank lines.
TEST_F(Attacks, SlowClientsKeepNobodyOut) {
  const int port = Start();
  ASSERT_NE(port, 0);
  std::vector<platform::UniqueFd> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 256; ++i) {
      platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        continue;  // refused at once is fine too
      }
      (void)!::write(fd.get(), "GET /QDX/OK.GIF HTTP/1.1\r\nHost: 127.0.0.1\r\n", 43);
      slow.push_back(std::move(fd));
    }
  }
  platform::UniqueFd blank(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(blank.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // A third client is served meanwhile.
  EXPECT_EQ(Status(Get(port, "/QDX/OK.GIF")), 200);

  // The slow ones go on sending, a header line now and then, past the head's deadline.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(13)) {
    for (platform::UniqueFd& fd : slow) (void)::send(fd.get(), "X-A: b\r\n", 8, MSG_NOSIGNAL);
    (void)::send(blank.get(), "\r\n", 2, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // Cut by the agent: their reads end (or fail) instead of waiting.
  int open = 0;
  slow.push_back(std::move(blank));
  for (platform::UniqueFd& fd : slow) {
    pollfd watched{fd.get(), POLLIN, 0};
    char byte;
    if (::poll(&watched, 1, 0) == 0 || ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) > 0) ++open;
  }
  EXPECT_EQ(open, 0) << "connections still open after the head deadline";
  EXPECT_EQ(Status(Get(port, "/QDX/OK.GIF")), 200);
}

// The agent's files are its owner's alone, whatever umask it was started with.
TEST_F(Attacks, FilesArePrivateWhateverTheUmask) {
  const mode_t saved = ::umask(022);
  const int port = Start();
  ::umask(saved);
  ASSERT_NE(port, 0);
  (void)Get(port, "/QDX?LC&LANG=EN&OPTION=INSPECT");
  for (const char* name : {"NVKQDXAG.INI", "ZUDURIZ.INI"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::stat(sandbox_.agentFile(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << (info.st_mode & 0777);
  }
}

std::string Curl(const std::string& arguments) {
  std::string output;
  if (FILE* pipe = ::popen(("curl -s -S --max-time 20 " + arguments + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

// With a certificate the port speaks HTTPS only, and the session cookie is Secure.
TEST_F(Attacks, TlsWithTheAdministratorsCertificate) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  std::string certificate, key, error;
  ASSERT_TRUE(
      platform::CreateSelfSignedCertificate({"localhost", "127.0.0.1"}, &certificate, &key, &error))
      << error;
  WriteFile(sandbox_.agentFile("test-cert.pem"), certificate);
  WriteFile(sandbox_.agentFile("test-key.pem"), key);
  SetPassword();
  const int port = Start({{"NVKQDX_TLS_CERT", sandbox_.agentFile("test-cert.pem")},
                          {"NVKQDX_TLS_KEY", sandbox_.agentFile("test-key.pem")}});
  ASSERT_NE(port, 0);
  EXPECT_NE(agent_.errors().find("listening on https://"), std::string::npos);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string trust = "--cacert " + sandbox_.agentFile("test-cert.pem") + " ";
  EXPECT_EQ(Curl(trust + "-o /dev/null -w '%{http_code}' " + base + "/QDX/OK.GIF"), "200");
  // Plain HTTP gets no page on that port.
  EXPECT_EQ(Get(port, "/QDX/OK.GIF").find("HTTP/1."), std::string::npos);
  const std::string login = Curl(trust + "-D - -o /dev/null --data Password=" + kScrambledPassword +
                                 " '" + base + "/QDX?LC&LANG=&OPTION=PASSWORD'");
  EXPECT_NE(login.find("QDXSESSION="), std::string::npos) << login;
  EXPECT_NE(login.find("; Secure"), std::string::npos) << login;
}

// Beyond loopback the agent speaks HTTPS (with a certificate of its own) and needs a password.
TEST_F(Attacks, BeyondLoopbackOnlyWithTlsAndAPassword) {
  Process refused(program_, {}, {{"NVKQDX_LISTEN", "0.0.0.0:0"}});
  EXPECT_NE(refused.waitForExit(), -1) << "it ended by itself";
  EXPECT_NE(refused.readAllErrors().find("without a setup password"), std::string::npos)
      << refused.errors();

  const int port = Start({{"NVKQDX_LISTEN", "0.0.0.0:0"}, {"NVKQDX_ALLOW_NO_PASSWORD", "1"}});
  ASSERT_NE(port, 0);
  EXPECT_NE(agent_.errors().find("listening on https://"), std::string::npos) << agent_.errors();
  for (const char* name : {"agent-cert.pem", "agent-key.pem"}) {
    struct stat info {};
    ASSERT_EQ(::stat((sandbox_.systemRoot() + "tls/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
