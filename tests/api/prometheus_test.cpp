// A real Prometheus (Debian's package), started on 127.0.0.1, scrapes two agents with a bearer
// token file, and its HTTP API shows each agent's test results.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "api/token_store.h"
#include "platform/json.h"
#include "tests/support/agent_program.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::Process;
using testing_support::AgentSandbox;
using testing_support::ScratchDirectory;
using testing_support::WriteFile;

// A port nothing listens on now, for a program that takes its port from its command line.
int FreePort() {
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. If
  // bind or getsockname fails, the result stays 0, which the caller treats as failure. The socket
  // is closed before returning so that the port is open to the program that is given it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// One agent with its own system directory and a finished test run in its files: test Q passed,
// test R failed.
struct ScrapedAgent {
  // The system root: it holds the token file and is passed to the agent as NVKQDX_SYSTEM_ROOT.
  ScratchDirectory root;
  // The agent's own directory: its program, NVKDIAG.EXE and the INI files that describe the
  // finished run.
  ScratchDirectory directory;
  Process process;
  // Stays 0 until start has read the port the agent listens on.
  int port = 0;

  // Must run before the Prometheus config is written, since that config names each agent by the
  // port found here.
  void start(const std::string& tokenFile) {
    agent_program::CopyStagedAgentTo(directory.path());
    fs::copy_file(NVKQ_STANDIN_PATH, directory.file("NVKDIAG.EXE"),
                  fs::copy_options::overwrite_existing);
    // Only the hashed token file is copied; the plain token never reaches the agents.
    fs::copy_file(tokenFile, root.file(api::kTokenFileName));
    // NV_REM.INI defines Disk0 with two tests, Q and R. The next three files say both tests
    // completed, Q passed and R failed with one error recorded against R, which should give the
    // samples Q=1 and R=0.
    WriteFile(directory.file("NV_REM.INI"),
              "[Disk0]\r\nTitle=Disk 0\r\nNumberOfTests=2\r\n1Media=0\r\n1Keyword=Q\r\n"
              "1Description=Quick\r\n2Media=0\r\n2Keyword=R\r\n2Description=Read\r\n");
    WriteFile(directory.file("NVKQDXWA.INI"),
              "[Remote Tests]\r\n1=Disk0, Q\r\n2=Disk0, R\r\nNumberOfTests=2\r\n");
    WriteFile(directory.file("NV_RSTAT.INI"),
              "[Overall]\r\nNumberOfTests=2\r\nCompletedTests=2\r\nPercentComplete=100\r\n"
              "[Disk0:Q]\r\nTestComplete=1\r\nStatus=Passed\r\n"
              "[Disk0:R]\r\nTestComplete=1\r\nStatus=Failed\r\n");
    WriteFile(directory.file("NV_RERR.INI"),
              "[Error List]\r\nNumberOfErrors=1\r\n1Device=Disk 0\r\n1Keyword=R\r\n");
    process = Process(directory.path() + "nvkqdxag", {},
                      {{"NVKQDX_LISTEN", "127.0.0.1:0"}, {"NVKQDX_SYSTEM_ROOT", root.path()}});
    port = process.listeningPort();
  }
};

TEST(PrometheusScrape, FindsTheTestResultsOfTwoAgents) {
  // NVKQ_PROMETHEUS holds the path of the prometheus program, given when the test is compiled; an
  // empty path means there is none, and the test is skipped.
  const std::string prometheus = NVKQ_PROMETHEUS;
  if (prometheus.empty()) {
    GTEST_SKIP() << "Debian's prometheus package is not installed here, nor could "
                    "scripts/install-deps.sh test fetch and unpack it";
  }
  ScratchDirectory scratch;
  // One token for the fleet: the token file holds only hashes and goes to every agent.
  std::string tokenFile;
  {
    // The sandbox serves only to create the token. Its hash file is copied into the scratch
    // directory inside this block, and that copy is what each agent receives.
    AgentSandbox sandbox;
    const api::CreatedToken created = api::CreateToken("prometheus");
    ASSERT_EQ(created.error, "");
    // The plain token goes to the file Prometheus reads as its bearer credentials.
    WriteFile(scratch.file("token"), created.token + "\n");
    tokenFile = scratch.file("api-tokens");
    fs::copy_file(api::TokenFilePath(), tokenFile);
  }
  ScrapedAgent first, second;
  first.start(tokenFile);
  second.start(tokenFile);
  ASSERT_NE(first.port, 0) << first.process.errors();
  ASSERT_NE(second.port, 0) << second.process.errors();

  // Prometheus takes its port on the command line, so a free one is found first; the agents
  // instead report theirs.
  const int port = FreePort();
  ASSERT_NE(port, 0);
  // Both agents are the two targets of one job, scraped every second. Prometheus does not allow
  // scrape_timeout to exceed scrape_interval, so both are 1s.
  WriteFile(scratch.file("prometheus.yml"),
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "scrape_configs:\n"
            "  - job_name: nvkqdx\n"
            "    authorization:\n"
            "      type: Bearer\n"
            "      credentials_file: " +
                scratch.file("token") +
                "\n"
                "    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                std::to_string(first.port) + "', '127.0.0.1:" + std::to_string(second.port) +
                "']\n");
  Process server(prometheus, {"--config.file=" + scratch.file("prometheus.yml"),
                              "--storage.tsdb.path=" + scratch.file("data"),
                              "--web.listen-address=127.0.0.1:" + std::to_string(port)});

  // Both agents' results, as Prometheus's HTTP API gives them (at most 60 seconds).
  std::set<std::string> passedQ, failedR;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 500 ms until both instances have shown both results, the server has exited, or 60
  // seconds have passed.
  while (std::chrono::steady_clock::now() < deadline &&
         (passedQ.size() < 2 || failedR.size() < 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!server.running()) break;
    // An instant query: each sample in data.result carries the metric's labels and a value pair of
    // time and value text.
    const http_test::Reply reply = http_test::Get(port, "/api/v1/query?query=nvkqdx_test_passed");
    last = reply.body;
    const platform::JsonReadResult read = platform::ReadJson(reply.body);
    // A non-200 reply or an unreadable body only means Prometheus has no answer yet, so the loop
    // tries again.
    if (reply.status != 200 || !read.ok) continue;
    const platform::JsonValue* data = read.value.find("data");
    const platform::JsonValue* result = data != nullptr ? data->find("result") : nullptr;
    if (result == nullptr || result->array() == nullptr) continue;
    for (const platform::JsonValue& sample : *result->array()) {
      const platform::JsonValue* metric = sample.find("metric");
      const platform::JsonValue* value = sample.find("value");
      if (metric == nullptr || value == nullptr || value->array() == nullptr ||
          value->array()->size() != 2) {
        continue;
      }
      const std::string instance = *metric->find("instance")->string();
      const std::string test = *metric->find("test")->string();
      // Prometheus gives the sample value as a string, so 1 and 0 are compared as text.
      const std::string number = *(*value->array())[1].string();
      EXPECT_EQ(*metric->find("device")->string(), "Disk0");
      // Instances go into sets, so repeated polls that see the same sample add nothing.
      if (test == "Q" && number == "1") passedQ.insert(instance);
      if (test == "R" && number == "0") failedR.insert(instance);
    }
  }
  // Prometheus labels each sample with its target as instance, so both agents' host:port strings
  // must appear.
  const std::set<std::string> both = {"127.0.0.1:" + std::to_string(first.port),
                                      "127.0.0.1:" + std::to_string(second.port)};
  // last holds the final body received, and the server's errors explain a scrape that never
  // worked.
  EXPECT_EQ(passedQ, both) << last << server.readAllErrors();
  EXPECT_EQ(failedR, both) << last;
}

}  // namespace
