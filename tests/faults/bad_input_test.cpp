// Bad input through the real agent over HTTP: oversized and malformed requests, traversal
// attempts, and hostile exchange files and logs. The agent answers each within bounds, refuses
// what is malformed with a 4xx, and keeps serving.
#include <future>

#include "tests/faults/agent_harness.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// No page of this agent comes near this size, whatever the files hold.
constexpr std::size_t kPageBound = 4 * 1024 * 1024;

class BadInput : public faults::AgentFixture {
 protected:
  void SetUp() override {
    InstallAgent();
    Script("RunMs", "0");
    ASSERT_NE(StartAgent(), 0);
  }
  void TearDown() override { ExpectStillServing(); }

  void ExpectStillServing() {
    EXPECT_TRUE(AgentAlive()) << "the agent has ended";
    EXPECT_EQ(Get("/QDX/OK.GIF").status, 200);
    EXPECT_EQ(Get("/QDX?LANG=EN").status, 200);
  }

  // Sends `request` as given; the reply's status (0: none came back).
  int Send(const std::string& request) { return http_test::Exchange(port_, request).status; }
};

struct RawCase {
  const char* name;
  std::string request;
};

std::string Repeat(const std::string& part, int times) {
  std::string text;
  text.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

std::string NumberedParameters(int count) {
  std::string text = "LANG=EN";
  for (int i = 0; i < count; ++i) text += "&p" + std::to_string(i) + "=" + std::to_string(i);
  return text;
}

TEST_F(BadInput, OversizedOrMalformedRequestsGetAClientError) {
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::vector<RawCase> cases = {
      {"request line of 200000 bytes",
       "GET /QDX?LANG=EN&" + std::string(200000, 'A') + head + "\r\n"},
      {"path of 200000 bytes", "GET /QDX/" + std::string(200000, 'a') + ".htm" + head + "\r\n"},
      {"header of 200000 bytes",
       "GET /QDX?LANG=EN" + head + "X-Big: " + std::string(200000, 'b') + "\r\n\r\n"},
      {"5000 headers", "GET /QDX?LANG=EN" + head + Repeat("X-Many: 0123456789\r\n", 5000) + "\r\n"},
      {"declared body of 1 GB", "POST /QDX?LANG=EN" + head +
                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: 1073741824\r\n\r\n" +
                                    std::string(65536, 'c')},
      {"body of 4 MB", "POST /QDX?LANG=EN" + head +
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 4194304\r\n\r\n" +
                           std::string(4194304, 'd')},
      {"negative content length", "POST /QDX?LANG=EN" + head + "Content-Length: -5\r\n\r\nabc"},
      {"garbage request line", std::string("\x01\x02\xff GET\r\n\r\n", 9)},
      {"missing version", "GET /QDX?LANG=EN\r\n\r\n"},
      {"header without colon", "GET /QDX?LANG=EN" + head + "NoColonHere\r\n\r\n"},
  };
  for (const RawCase& c : cases) {
    const int status = Send(c.request);
    EXPECT_GE(status, 400) << c.name << ": " << status;
    EXPECT_LT(status, 500) << c.name << ": " << status;
    EXPECT_TRUE(AgentAlive()) << c.name;
  }
}

// The HTTP library keeps a request's query parameters in its per-connection memory; a query of
// some hundreds of parameters exhausts it, and the library then closes the connection without
// an answer (status 0 here) instead of a 4xx. Below that the page comes back whole.
bool PageOrRefusal(int status) {
  return status == 200 || status == 0 || (status >= 400 && status < 500);
}

TEST_F(BadInput, ThousandsOfParametersStillGiveABoundedPage) {
  const http_test::Reply some = Get("/QDX?" + NumberedParameters(250));
  EXPECT_EQ(some.status, 200);
  EXPECT_LT(some.body.size(), kPageBound);
  for (int count : {1000, 2500, 5000}) {
    const http_test::Reply reply = Get("/QDX?" + NumberedParameters(count));
    EXPECT_TRUE(PageOrRefusal(reply.status)) << count << ": " << reply.status;
    EXPECT_LT(reply.body.size(), kPageBound);
    EXPECT_TRUE(AgentAlive()) << count;
  }
  const std::string body = NumberedParameters(20000);
  const http_test::Reply posted = http_test::Request(
      port_, "POST", "/QDX?LANG=EN", "Content-Type: application/x-www-form-urlencoded\r\n", body);
  EXPECT_TRUE(posted.status == 200 || posted.status == 413) << posted.status;
  EXPECT_LT(posted.body.size(), kPageBound);
  // The password parameter, many times over.
  for (int count : {100, 800}) {
    const http_test::Reply passwords =
        Get("/QDX?LANG=EN&OPTION=PASSWORD" + Repeat("&PASSWORD=x", count));
    EXPECT_TRUE(PageOrRefusal(passwords.status)) << passwords.status;
    if (count == 100) {
      EXPECT_EQ(passwords.status, 200);
    }
  }
}

TEST_F(BadInput, BadEscapesAreAnsweredWithoutHarm) {
  const std::vector<std::string> targets = {
      "/QDX?LANG=EN&x=%",
      "/QDX?LANG=EN&x=%G1",
      "/QDX?LANG=EN&x=%0",
      "/QDX?LANG=EN&x=%00",
      "/QDX?LANG=EN&x=%ZZ%",
      "/QDX?LANG=EN&%=%%%",
      "/QDX?LANG=EN&x=%u0041",
      "/QDX?LANG=%00EN",
      "/QDX?%",
      "/QDX?LANG=EN&OPTION=TEST%00&d1&end",
      "/QDX/%",
      "/QDX/%00.GIF",
      "/QDX/%zz.htm",
      "/QDX/OK.GIF%00.htm",
      "/QDX%",
      "/QDX/%C0%AF",
      "/QDX/%ff%fe",
      "/QDX?PASSWORD=%ff%00%0d%0a",
  };
  for (const std::string& target : targets) {
    const http_test::Reply reply = Get(target);
    EXPECT_NE(reply.status, 0) << target;
    EXPECT_TRUE(reply.status < 500) << target << ": " << reply.status;
    EXPECT_LT(reply.body.size(), kPageBound) << target;
    EXPECT_TRUE(AgentAlive()) << target;
  }
}

TEST_F(BadInput, TraversalInEveryEncodingStaysInTheDocumentTree) {
  const std::string marker = "SECRET-0d2f6c";
  WriteFile(file("TOPSECRET.TXT"), marker);
  WriteFile(sandbox_.systemRoot() + "TOPSECRET.TXT", marker);
  const std::string rootName = faults::fs::path(sandbox_.systemRoot()).parent_path().filename();
  const std::vector<std::string> ups = {
      "..",    "%2e%2e",       "%2E%2E",       ".%2e", "%2e.", "%252e%252e",
      "..%00", "%c0%ae%c0%ae", "%uff0e%uff0e", "....", "..;",  "%2e%2e%2f..",
  };
  const std::vector<std::string> slashes = {"/", "%2f", "%2F", "\\", "%5c", "%255c", "//"};
  std::vector<std::string> targets;
  for (const std::string& up : ups) {
    for (const std::string& slash : slashes) {
      for (const char* lead : {"/QDX/", "/QDX/QDX/", "/"}) {
        // From the document tree up to the agent directory, its parent and the root.
        std::string climb;
        for (int depth = 1; depth <= 4; ++depth) {
          climb += up + slash;
          targets.push_back(lead + climb + "TOPSECRET.TXT");
          targets.push_back(lead + climb + rootName + slash + "TOPSECRET.TXT");
        }
        targets.push_back(lead + climb + climb + "etc" + slash + "passwd");
      }
    }
  }
  targets.push_back("/QDX/" + file("TOPSECRET.TXT"));
  targets.push_back("/QDX//etc/passwd");
  targets.push_back("/QDX?LANG=EN&URL=../../TOPSECRET.TXT");
  // The same file inside the document tree is served: the requests above reach the server.
  WriteFile(file("html/QDX/PUBLIC.TXT"), marker);
  ASSERT_NE(Get("/QDX/PUBLIC.TXT").body.find(marker), std::string::npos);
  for (const std::string& target : targets) {
    const http_test::Reply reply = Get(target);
    EXPECT_EQ(reply.body.find(marker), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("root:x:0:0"), std::string::npos) << target;
  }
  EXPECT_TRUE(AgentAlive());
}

TEST_F(BadInput, CatalogOfTwoHundredDevicesRendersAndAnOverlongSelectionIsRefused) {
  std::string catalog = "[Diagnostics]\r\nQDXFrontEndVersion=1\r\n";
  for (int device = 1; device <= 200; ++device) {
    const std::string n = std::to_string(device);
    // One test each: the request is written key by key, each write rewriting the file, so
    // hundreds of tests take seconds to request.
    catalog += "[S" + n + "]\r\nTitle=Device " + n + "\r\nNumberOfTests=1\r\n";
    for (int test = 1; test <= 1; ++test) {
      const std::string t = std::to_string(test);
      catalog += t + "Media=0\r\n" + t + "Keyword=K" + t + "\r\n" + t + "Description=Test " + t +
                 " of device " + n + "\r\n";
    }
  }
  WriteFile(file("NV_REM.INI"), catalog);
  const std::string page = Page();
  EXPECT_NE(page.find("NAME=D_1>"), std::string::npos);
  EXPECT_LT(page.size(), kPageBound);

  // All 200 ticked: the catalog keeps its first 100 devices, the test of each is requested, and
  // the run completes.
  WriteFile(file("NOW.LOG"), "[System]\r\nMachine=Stand-in\r\n");
  std::string selection = "LANG=EN&OPTION=TEST";
  for (int device = 1; device <= 200; ++device) selection += "&d" + std::to_string(device);
  (void)Page(selection + "&end");
  EXPECT_TRUE(faults::WaitFor(
      [&] { return platform::ReadProfileString("Run", "Finished", file("STANDIN.OUT")) == "1"; }));
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "NumberOfTests", file("NV_RTEST.INI")),
            "100");
  EXPECT_EQ(platform::ReadProfileString("Remote Tests", "100", file("NV_RTEST.INI")), "S100, K1");
  EXPECT_LT(Page().size(), kPageBound);

  // A selection longer than the agent keeps is refused rather than cut.
  const std::string refused = Page(selection + "&x=" + std::string(1100, 'x') + "&end");
  EXPECT_NE(refused.find("Failed to remotely launch Tessara."), std::string::npos);
  EXPECT_EQ(platform::ReadProfileString("Run", "Starts", file("STANDIN.OUT")), "1");
}

TEST_F(BadInput, HugeNumbersInTheRunFilesGiveBoundedPages) {
  const std::string huge = "99999999999999999999999999";
  WriteFile(file("NV_RSTAT.INI"),
            "[Overall]\r\nLoadPercentComplete=" + huge + "\r\nNumberOfTests=" + huge +
                "\r\nCompletedTests=-" + huge + "\r\nPercentComplete=" + huge +
                "\r\nStatus=Passed\r\n[S1:Read]\r\nTestComplete=" + huge + "\r\nStatus=Failed\r\n");
  WriteFile(file("NV_RERR.INI"),
            "[Error List]\r\nNumberOfErrors=2147483647\r\n1Device=S1\r\n"
            "1Keyword=Read\r\n1ErrorNumber=" +
                huge + "\r\n");
  WriteFile(file("NVKQDXWA.INI"),
            "[Remote Tests]\r\n1=S1, Read\r\nNumberOfTests=2147483647\r\n"
            "TestType=1\r\n");
  WriteFile(file("NV_REM.INI"), "[S1]\r\nTitle=Disk\r\nNumberOfTests=" + huge +
                                    "\r\n1Keyword=Read\r\n1Description=Read\r\n");
  for (const char* query : {"LANG=EN", "LANG=EN&LC"}) {
    const std::string page = Page(query);
    EXPECT_LT(page.size(), kPageBound) << query;
  }

  // While a run is on, the progress display reads the same numbers.
  Script("LoadPercent", huge);
  Script("RunMs", "1500");
  const std::string running = Page("LANG=EN&OPTION=INSPECT");
  EXPECT_LT(running.size(), kPageBound);
  for (const char* percent : {"-2147483648", "2147483648", "-1", "101"}) {
    EXPECT_EQ(
        platform::WriteProfileString("Overall", "PercentComplete", percent, file("NV_RSTAT.INI")),
        1);
    EXPECT_EQ(
        platform::WriteProfileString("Overall", "NumberOfTests", percent, file("NV_RSTAT.INI")), 1);
    EXPECT_EQ(platform::WriteProfileString("Overall", "LoadPercentComplete", percent,
                                           file("NV_RSTAT.INI")),
              1);
    const std::string page = Page();
    EXPECT_LT(page.size(), kPageBound) << percent;
    // The bar is drawn within its 100 columns whatever the file says.
    const std::string bar = "BGCOLOR=\"#0000FF\" WIDTH=";
    const std::size_t at = page.find(bar);
    if (at != std::string::npos) {
      const int width = std::atoi(page.c_str() + at + bar.size());
      EXPECT_GE(width, 0) << percent;
      EXPECT_LE(width, 100) << percent;
    }
  }
  ASSERT_TRUE(faults::WaitFor([&] { return StandInProcesses().empty(); }));
}

TEST_F(BadInput, LogsWithNulBytesAndVeryLongLinesGiveBoundedComparisonPages) {
  std::string base = "System\n" + std::string(46, '_') + "\nMachine=A\n";
  base += std::string(100000, 'x') + "\n";
  base += std::string("nul\0in\0line\n", 12);
  base += std::string(100000, '\0') + "\n";
  std::string now = base;
  now.replace(now.find("Machine=A"), 9, "Machine=B");
  now += std::string(100000, 'y');  // no line end at the end
  WriteFile(file("BASE.LOG"), base);
  WriteFile(file("NOW.LOG"), now);
  for (int round = 0; round < 2; ++round) {
    // The two frames are asked for together, as a browser does.
    auto menu = std::async(std::launch::async, [&] { return Get("/QDX/CRMenu.htm?LANG=EN"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const http_test::Reply table = Get("/QDX/CRMain.htm?LANG=EN");
    const http_test::Reply menuReply = menu.get();
    EXPECT_EQ(menuReply.status, 200);
    EXPECT_EQ(table.status, 200);
    EXPECT_LT(table.body.size(), kPageBound);
    EXPECT_NE(table.body.find("Machine=B"), std::string::npos) << table.body.substr(0, 3000);
    EXPECT_EQ(Get("/QDX/CR.HTM?LANG=EN").status, 200);
  }
}

}  // namespace
