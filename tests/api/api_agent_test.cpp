// The API against a real agent on 127.0.0.1 with the scriptable stand-in as the diagnostics
// program: each endpoint's main path and its refusals (401, 400, 404, 405, 409), one and the
// same run for the API and the pages, and the metrics as promtool reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/token_store.h"
#include "mgmtlib/password_store.h"
#include "nvkqdx_version.h"
#include "platform/json.h"
#include "platform/profile.h"
#include "tests/support/agent_program.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_program::Process;
using http_test::Reply;
using platform::JsonValue;
using testing_support::AgentSandbox;
using testing_support::ReadFile;
using testing_support::WriteFile;

// 46 underscores, the rule line written under each section title of Record.src; the /record and
// metrics checks below expect exactly the two sections "Processor" and "Hardware Errors" to come
// out of it.
const std::string kSeparator(46, '_');

// A JSON body, or null when the reply has none.
JsonValue Body(const Reply& reply) {
  // EXPECT rather than ASSERT, so that the helper can still return a value; a failed parse is
  // recorded with the parser's error and the raw body, and the caller then fails on the members it
  // looks for.
  const platform::JsonReadResult read = platform::ReadJson(reply.body);
  EXPECT_TRUE(read.ok) << read.error << ": " << reply.body;
  return read.value;
}

// A missing member and a member that is not a string both give "(none)", so comparisons stay
// defined; "started" is null before the first run, and after an inspection EXPECT_NE against
// "(none)" shows it became a string.
std::string Text(const JsonValue& value, const char* name) {
  const JsonValue* member = value.find(name);
  return member != nullptr && member->string() != nullptr ? *member->string() : "(none)";
}

// Each test gets a fresh sandbox, a copy of the agent, the scripted program as NVKDIAG.EXE,
// catalog and record sources and a token. start() is kept apart so that a test can change the
// sandbox (the setup password) before the agent reads it.
class ApiAgent : public ::testing::Test {
 protected:
  // Cleared so that the agent this test starts does not inherit them from a test runner that
  // itself runs under systemd.
  ApiAgent() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    program_ = agent_program::CopyStagedAgent(sandbox_);
    fs::copy_file(NVKQ_STANDIN_PATH, sandbox_.agentFile("NVKDIAG.EXE"),
                  fs::copy_options::overwrite_existing);
    // Disk0 has two tests with medium 0; Mem has M, which needs medium 1, and P with medium 0, and
    // no Description. The /devices expectation (M left out, Mem's description "") and the 400 case
    // for "M" depend on exactly this.
    WriteFile(sandbox_.agentFile("Catalog.src"),
              "[Disk0]\r\nTitle=Disk 0\r\nDescription=Primary\r\nNumberOfTests=2\r\n"
              "1Media=0\r\n1Keyword=Q\r\n1Description=Quick Test\r\n"
              "2Media=0\r\n2Keyword=R\r\n2Description=Read Test\r\n"
              "[Mem]\r\nTitle=Memory\r\nNumberOfTests=2\r\n1Media=1\r\n1Keyword=M\r\n"
              "1Description=Needs a disk\r\n2Media=0\r\n2Keyword=P\r\n2Description=Pattern\r\n");
    // The blank line after CPU0 belongs to the Processor section and shows in /record as a second
    // line pair of empty strings.
    WriteFile(sandbox_.agentFile("Record.src"),
              "Processor\r\n" + kSeparator + "\r\nCPU0\r\n\r\nHardware Errors\r\n" + kSeparator +
                  "\r\nEDAC mc0: corrected 2, uncorrected 0\r\n");
    // FailKeyword=R is why the results check below expects R failed, P passed and one failure
    // entry.
    script("[Script]\r\nCatalog=Catalog.src\r\nNowLogFile=Record.src\r\nFailKeyword=R\r\n");
    // Created before start(), so the new agent process finds it. The header line ends in CRLF, so
    // api() can append further headers after it.
    const api::CreatedToken created = api::CreateToken("tests");
    EXPECT_EQ(created.error, "");
    auth_ = "Authorization: Bearer " + created.token + "\r\n";
  }

  // The stand-in shows no window: other tests' agents look for one on the whole machine and
  // would take it for a diagnostics program started outside them.
  void script(const std::string& text) {
    // Appended here, so that no script a test writes can leave the window out.
    WriteFile(sandbox_.agentFile("STANDIN.INI"), text + "Window=0\r\n");
  }

  void start() {
    // Port 0 lets the system pick a free port; listeningPort() reports the one chosen, and 0 means
    // the agent never listened, in which case its error output is shown.
    agent_ = Process(program_, {}, {{"NVKQDX_LISTEN", "127.0.0.1:0"}});
    port_ = agent_.listeningPort();
    ASSERT_NE(port_, 0) << agent_.errors();
  }

  Reply api(const char* method, const std::string& path, const std::string& body = "",
            const std::string& headers = "") {
    // Every call carries the bearer header first, with any extra headers after it. Only paths
    // under /api/v1 go through here; /metrics and the pages are requested directly with
    // http_test::Request.
    return http_test::Request(port_, method, "/api/v1" + path, auth_ + headers, body);
  }

  // The status once the run is over (at most 30 seconds).
  JsonValue waitForIdle() {
    // Polls every 100 ms for up to 30 seconds. On timeout the failure is recorded but the last
    // status is still returned, so the test continues and reports what follows.
    JsonValue status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      status = Body(api("GET", "/status"));
      if (Text(status, "state") == "idle") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(Text(status, "state"), "idle");
    return status;
  }

  // How often the agent started the diagnostics program.
  int launches() {
    // The handshake file's Counter in section Settings goes up once per program start; an
    // inspection counts as one launch, and so does each accepted run. atoi turns text that starts
    // with no digits into 0.
    return std::atoi(
        platform::ReadProfileString("Settings", "Counter", sandbox_.agentFile("ZUDURIZ.INI"))
            .c_str());
  }

  AgentSandbox sandbox_;
  std::string program_;
  std::string auth_;
  Process agent_;
  int port_ = 0;
};

// No endpoint answers or acts without a valid bearer token; the pages' password and session
// open nothing here, and a token opens no page.
TEST_F(ApiAgent, EveryEndpointNeedsAValidBearerToken) {
  // Set before start(), so the pages ask for a password and the login below yields a session
  // cookie.
  ASSERT_EQ(mgmtlib::SetPassword(sandbox_.agentDirectory(), "abc"), "");
  start();
  // The pages' session, as a browser that entered the password holds it.
  const std::string form = "Password=DHD";
  // Posts the pages' password form; a browser would keep the cookie the agent sets.
  const Reply login =
      http_test::Request(port_, "POST", "/QDX?LC&LANG=EN",
                         "Content-Type: application/x-www-form-urlencoded\r\n", form);
  ASSERT_FALSE(login.setCookies.empty()) << login.body.substr(0, 300);
  // Only the name=value part before the first ';' is sent back, as a browser would send it.
  const std::string cookie = login.setCookies[0].substr(0, login.setCookies[0].find(';'));

  struct Credentials {
    const char* name;
    std::string headers;
    const char* challenge;  // the WWW-Authenticate header
  };
  // Only credentials given as a bearer token get error="invalid_token" in the challenge; no
  // credentials or another scheme get the plain realm.
  const Credentials refused[] = {
      {"none", "", "Bearer realm=\"nvkqdx\""},
      {"the pages' session", "Cookie: " + cookie + "\r\n", "Bearer realm=\"nvkqdx\""},
      {"the setup password", "Authorization: Basic " + std::string("OmFiYw==") + "\r\n",
       "Bearer realm=\"nvkqdx\""},
      {"a made-up token", "Authorization: Bearer nvkq_" + std::string(64, '0') + "\r\n",
       "Bearer realm=\"nvkqdx\", error=\"invalid_token\""},
      {"the token's hash", "Authorization: Bearer x\r\n",
       "Bearer realm=\"nvkqdx\", error=\"invalid_token\""},
  };
  // The unknown path is included because the token is checked before routing: an unauthenticated
  // request gets 401, not 404.
  const std::pair<const char*, const char*> endpoints[] = {
      {"GET", "/api/v1/status"},          {"POST", "/api/v1/inspect"},
      {"GET", "/api/v1/devices"},         {"POST", "/api/v1/runs"},
      {"DELETE", "/api/v1/runs/current"}, {"GET", "/api/v1/results"},
      {"GET", "/api/v1/record"},          {"GET", "/metrics"},
      {"GET", "/api/v1/unknown"},
  };
  for (const Credentials& credentials : refused) {
    for (const auto& [method, target] : endpoints) {
      SCOPED_TRACE(std::string(credentials.name) + ": " + method + " " + target);
      // The same run body goes to every endpoint, so a POST /runs that got past the check would
      // start the program; launches() below would then show it.
      const Reply reply = http_test::Request(port_, method, target, credentials.headers,
                                             R"({"tests":[{"device":"Disk0","keyword":"Q"}]})");
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.header("www-authenticate"), credentials.challenge);
      EXPECT_NE(Text(Body(reply), "error"), "(none)");
    }
  }
  // With the password set, no token given and nothing started, any launch here could only come
  // from one of the refused requests.
  EXPECT_EQ(launches(), 0) << "a refused request started the diagnostics program";

  // The token opens the API, never the pages: they still ask for the password.
  EXPECT_EQ(api("GET", "/status").status, 200);
  // The bearer header is sent to a page; the password form in the answer, and still zero launches,
  // show that OPTION=INSPECT did not go through.
  const Reply page = http_test::Request(port_, "GET", "/QDX?LC&LANG=EN&OPTION=INSPECT", auth_);
  EXPECT_NE(page.body.find("PasswordForm"), std::string::npos) << page.body.substr(0, 400);
  EXPECT_EQ(launches(), 0);
}

TEST_F(ApiAgent, InspectDevicesRunResultsAndRecord) {
  start();
  JsonValue status = Body(api("GET", "/status"));
  EXPECT_EQ(Text(status, "state"), "idle");
  EXPECT_EQ(Text(status, "version"), nvkqdx::kVersion);
  // The member is present with a null value before any run, so find() is not null here.
  EXPECT_TRUE(status.find("started")->isNull());

  // Accepted at once with 202, pointing at /status; the run goes on in the background, hence
  // waitForIdle.
  const Reply inspect = api("POST", "/inspect");
  EXPECT_EQ(inspect.status, 202) << inspect.body;
  EXPECT_EQ(inspect.header("location"), "/api/v1/status");
  EXPECT_EQ(Text(Body(inspect), "state"), "inspecting");
  status = waitForIdle();
  EXPECT_NE(Text(status, "started"), "(none)");

  // The catalog as the pages offer it: tests that need a medium are left out.
  EXPECT_EQ(api("GET", "/devices").body,
            R"({"devices":[{"id":"Disk0","title":"Disk 0","description":"Primary","tests":[)"
            R"({"keyword":"Q","description":"Quick Test","media":0},)"
            R"({"keyword":"R","description":"Read Test","media":0}]},)"
            R"({"id":"Mem","title":"Memory","description":"","tests":[)"
            R"({"keyword":"P","description":"Pattern","media":0}]}]})"
            "\n");

  // The extra spaces check that the request body's layout does not matter.
  const Reply run = api("POST", "/runs",
                        R"({"tests": [{"device": "Disk0", "keyword": "R"},)"
                        R"( {"device": "Mem", "keyword": "P"}]})",
                        "Content-Type: application/json\r\n");
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(Text(Body(run), "state"), "testing");
  // Two: the inspection above and this run.
  EXPECT_EQ(launches(), 2);
  // The same request file as the pages write.
  EXPECT_EQ(ReadFile(sandbox_.agentFile("NV_RTEST.INI")),
            "[Remote Tests]\r\n1=Disk0, R\r\n2=Mem, P\r\nNumberOfTests=2\r\nTestType=1\r\n");
  waitForIdle();

  const JsonValue results = Body(api("GET", "/results"));
  EXPECT_TRUE(results.find("error")->isNull());
  const JsonValue* overall = results.find("overall");
  ASSERT_NE(overall, nullptr);
  EXPECT_EQ(Text(*overall, "result"), "failed");
  EXPECT_EQ(*overall->find("numberOfTests")->integer(), 2);
  const platform::JsonArray& tests = *results.find("tests")->array();
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(Text(tests[0], "device"), "Disk0");
  EXPECT_EQ(Text(tests[0], "name"), "Read Test");
  EXPECT_EQ(Text(tests[0], "result"), "failed");
  EXPECT_EQ(Text(tests[1], "keyword"), "P");
  EXPECT_EQ(Text(tests[1], "result"), "passed");
  const platform::JsonArray& failures = *results.find("failures")->array();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(Text(failures[0], "keyword"), "R");
  EXPECT_EQ(Text(failures[0], "errorCode"), "E-0042");
  EXPECT_EQ(Text(failures[0], "description"), "Stand-in failure");
  EXPECT_EQ(Text(failures[0], "recommendedAction"), "Replace it");

  // The record against its baseline, the first inspection's; a changed line shows after another.
  EXPECT_EQ(api("GET", "/record").body,
            R"({"available":true,"sections":[{"title":"Processor","changed":false,"lines":[)"
            R"({"baseline":"CPU0","current":"CPU0","changed":false},)"
            R"({"baseline":"","current":"","changed":false}]},)"
            R"({"title":"Hardware Errors","changed":false,"lines":[)"
            R"({"baseline":"EDAC mc0: corrected 2, uncorrected 0",)"
            R"("current":"EDAC mc0: corrected 2, uncorrected 0","changed":false}]}]})"
            "\n");
  // A second inspection with CPU0 changed to CPU1; the first inspection's record stays the
  // baseline, so only Processor changes.
  WriteFile(sandbox_.agentFile("Record.src"),
            "Processor\r\n" + kSeparator + "\r\nCPU1\r\n\r\nHardware Errors\r\n" + kSeparator +
                "\r\nEDAC mc0: corrected 2, uncorrected 0\r\n");
  ASSERT_EQ(api("POST", "/inspect").status, 202);
  waitForIdle();
  const JsonValue record = Body(api("GET", "/record"));
  const platform::JsonArray& sections = *record.find("sections")->array();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_TRUE(*sections[0].find("changed")->boolean());
  // The first line pair of Processor is the CPU line: "CPU0" in the baseline, "CPU1" now.
  const JsonValue& line = (*sections[0].find("lines")->array())[0];
  EXPECT_EQ(Text(line, "baseline"), "CPU0");
  EXPECT_EQ(Text(line, "current"), "CPU1");
  EXPECT_FALSE(*sections[1].find("changed")->boolean());

  // The metrics tell the same, in a text promtool accepts.
  const Reply metrics = http_test::Request(port_, "GET", "/metrics", auth_);
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Processor changed gives 1; "EDAC mc0: corrected 2" yields the source and kind labels with
  // value 2; no run is on, so 0.
  for (const char* line : {"nvkqdx_record_section_changed{section=\"Processor\"} 1\n",
                           "nvkqdx_hardware_errors{source=\"EDAC mc0\",kind=\"corrected\"} 2\n",
                           "nvkqdx_run_in_progress 0\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  // Empty when promtool was not found for the build; the check is then skipped with a note instead
  // of failing.
  const std::string promtool = NVKQ_PROMTOOL;
  if (promtool.empty()) {
    std::fprintf(stderr, "promtool not found: the metrics text is not checked by it here\n");
  } else {
    const std::string file = sandbox_.agentFile("metrics.txt");
    WriteFile(file, metrics.body);
    // Both paths are single-quoted for the shell; promtool reads the metrics from stdin, and its
    // exit status 0 means it accepted them.
    const int checked = std::system(("'" + promtool + "' check metrics < '" + file + "'").c_str());
    EXPECT_EQ(checked, 0) << metrics.body;
  }
}

// An inspection first, so that the agent has the catalog the run requests are checked against.
TEST_F(ApiAgent, RunRequestsThatNameNoTestsOfTheCatalogAre400) {
  start();
  ASSERT_EQ(api("POST", "/inspect").status, 202);
  waitForIdle();
  struct Case {
    const char* name;
    const char* body;
    const char* reason;  // a part of the error
  };
  // Each reason is matched as a part of the error text, so wording around it may vary; device ids
  // are compared case-sensitively, and a test needing a medium counts as absent.
  const Case cases[] = {
      {"not JSON", "tests=Disk0", "not JSON"},
      {"cut short", R"({"tests": [)", "not JSON"},
      {"no tests member", R"({"test": []})", "expected {\"tests\""},
      {"tests not a list", R"({"tests": "Disk0"})", "expected {\"tests\""},
      {"empty list", R"({"tests": []})", "name at least one test"},
      {"a number for a device", R"({"tests": [{"device": 1, "keyword": "Q"}]})", "tests[0]"},
      {"unknown device",
       R"({"tests": [{"device": "Disk0", "keyword": "Q"},)"
       R"( {"device": "Disk9", "keyword": "Q"}]})",
       "tests[1]: unknown device \"Disk9\""},
      {"device in other case", R"({"tests": [{"device": "disk0", "keyword": "Q"}]})",
       "unknown device"},
      {"unknown test", R"({"tests": [{"device": "Mem", "keyword": "Q"}]})",
       "device \"Mem\" has no test \"Q\""},
      {"a test that needs a medium", R"({"tests": [{"device": "Mem", "keyword": "M"}]})",
       "has no test \"M\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = api("POST", "/runs", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(Text(Body(reply), "error").find(c.reason), std::string::npos) << reply.body;
  }
  // One: only the inspection; none of the ten refused bodies reached the launch.
  EXPECT_EQ(launches(), 1) << "a refused request started the diagnostics program";

  // 405 answers carry Allow with the methods the path takes; the 404 body lists the endpoints,
  // DELETE included.
  EXPECT_EQ(api("GET", "/runs").status, 405);
  EXPECT_EQ(api("GET", "/runs").header("allow"), "POST");
  EXPECT_EQ(api("POST", "/status").header("allow"), "GET, HEAD");
  const Reply unknown = api("GET", "/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("DELETE /api/v1/runs/current"), std::string::npos) << unknown.body;
}

// While a run is on, another is refused with 409; DELETE stops it as Cancel Testing does.
TEST_F(ApiAgent, RunsWhileOneIsOnAre409AndACancelEndsIt) {
  // Nothing is running yet, so there is nothing to cancel.
  start();
  EXPECT_EQ(api("DELETE", "/runs/current").status, 409) << "nothing to cancel";
  ASSERT_EQ(api("POST", "/inspect").status, 202);
  waitForIdle();
  // TestMs=20000 keeps the tests running long enough for the 409s and the cancel below to land
  // during the run.
  script("[Script]\r\nCatalog=Catalog.src\r\nNowLogFile=Record.src\r\nTestMs=20000\r\n");
  const std::string both = R"({"tests": [{"device": "Disk0", "keyword": "Q"},)"
                           R"( {"device": "Disk0", "keyword": "R"}]})";
  ASSERT_EQ(api("POST", "/runs", both).status, 202);
  // A new inspection and a second run are both refused, and the error names the state, "testing".
  for (const auto& [path, body] : {std::pair<const char*, std::string>{"/inspect", ""},
                                   std::pair<const char*, std::string>{"/runs", both}}) {
    const Reply busy = api("POST", path, body);
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_NE(Text(Body(busy), "error").find("testing"), std::string::npos) << busy.body;
  }
  const JsonValue during = Body(api("GET", "/results"));
  EXPECT_EQ(Text(during, "state"), "testing");
  EXPECT_EQ(Text(*during.find("overall"), "result"), "running");

  const Reply cancel = api("DELETE", "/runs/current");
  EXPECT_EQ(cancel.status, 202) << cancel.body;
  EXPECT_TRUE(*Body(cancel).find("cancelRequested")->boolean());
  // The cancel leaves AbortTesting=1 in section Overall of NV_RSTAT.INI, which is how the agent
  // passes the stop on.
  EXPECT_EQ(
      platform::ReadProfileString("Overall", "AbortTesting", sandbox_.agentFile("NV_RSTAT.INI")),
      "1");
  waitForIdle();
  const JsonValue after = Body(api("GET", "/results"));
  // Every test, not only the overall result, reports aborted.
  EXPECT_EQ(Text(*after.find("overall"), "result"), "aborted");
  for (const JsonValue& test : *after.find("tests")->array()) {
    EXPECT_EQ(Text(test, "result"), "aborted") << Text(test, "keyword");
  }
  // The refused inspection and run started nothing: only the first inspection and the cancelled
  // run count.
  EXPECT_EQ(launches(), 2);
}

// One run for both: a run the API started shows in the pages, and one the pages started shows
// in the API, cancelled from the other side.
TEST_F(ApiAgent, TheApiAndThePagesShareOneRun) {
  start();
  ASSERT_EQ(api("POST", "/inspect").status, 202);
  waitForIdle();
  script("[Script]\r\nCatalog=Catalog.src\r\nNowLogFile=Record.src\r\nTestMs=20000\r\n");

  ASSERT_EQ(api("POST", "/runs", R"({"tests": [{"device": "Mem", "keyword": "P"}]})").status, 202);
  // The page a browser reloads while a run is on.
  const std::string page = agent_program::HttpGet(port_, "/QDX/MONITOR.HTM?LANG=EN");
  EXPECT_TRUE(page.find("Testing ... ") != std::string::npos ||
              page.find("Loading ... ") != std::string::npos)
      << page;
  EXPECT_EQ(page.find("Begin Testing"), std::string::npos) << "the page offers a new run";
  // The page's own run option is refused while the API's run is on.
  (void)agent_program::HttpGet(port_, "/QDX?LANG=EN&OPTION=TEST&d1&end");
  EXPECT_EQ(launches(), 2);
  (void)agent_program::HttpGet(port_, "/QDX?LANG=EN&OPTION=CANCEL");
  EXPECT_TRUE(*Body(api("GET", "/status")).find("cancelRequested")->boolean());
  waitForIdle();

  // Device 1 of the page is Disk0: both its tests.
  (void)agent_program::HttpGet(port_, "/QDX?LANG=EN&OPTION=TEST&d1&end");
  EXPECT_EQ(launches(), 3);
  const JsonValue status = Body(api("GET", "/status"));
  EXPECT_EQ(Text(status, "state"), "testing");
  EXPECT_FALSE(*status.find("cancelRequested")->boolean());
  const JsonValue results = Body(api("GET", "/results"));
  // Both Disk0 tests, in catalog order, so R is second.
  ASSERT_EQ(results.find("tests")->array()->size(), 2u);
  EXPECT_EQ(Text((*results.find("tests")->array())[1], "keyword"), "R");
  EXPECT_EQ(api("DELETE", "/runs/current").status, 202);
  waitForIdle();
  // Once the API's cancel has ended the run, the page offers Begin Testing again.
  EXPECT_NE(agent_program::HttpGet(port_, "/QDX?LANG=EN").find("Begin Testing"), std::string::npos);
}

}  // namespace
