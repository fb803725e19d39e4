// The API's requests: the bearer check, the routes, and each endpoint's answer.
#include "api/api.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/metrics.h"
#include "api/record_report.h"
#include "api/run_report.h"
#include "api/token_store.h"
#include "api/utc_time.h"
#include "diag/catalog.h"
#include "diag/launch.h"
#include "nvkqdx_version.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/message.h"
#include "state/request_state.h"
#include "state/run_state.h"

namespace api {

namespace {

using platform::HandlerRequest;
using platform::HandlerResponse;
using platform::JsonArray;
using platform::JsonValue;

constexpr const char* kJsonType = "application/json";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// The challenge sent with every 401; a request whose token was refused gets it with
// error="invalid_token" appended, while a request with no token gets it bare.
constexpr const char* kRealm = "Bearer realm=\"nvkqdx\"";

// Every API answer is built here, so each body is the serialized value followed by a newline, and
// the headers start empty for the caller to add Location, Allow or WWW-Authenticate.
HandlerResponse Json(unsigned status, const JsonValue& value) {
  HandlerResponse response;
  response.status = status;
  response.contentType = kJsonType;
  response.body = platform::WriteJson(value) + "\n";
  return response;
}

HandlerResponse Error(unsigned status, std::string reason) {
  return Json(status, JsonValue::Object({{"error", std::move(reason)}}));
}

// An empty string becomes JSON null, so a value that is missing from an exchange file reads as
// null rather than "".
JsonValue TextOrNull(const std::string& text) {
  return text.empty() ? JsonValue() : JsonValue(text);
}

// ---- Authentication -------------------------------------------------------------------------

// The checker of the current token file (its path follows NVKQDX_SYSTEM_ROOT).
std::shared_ptr<TokenChecker> Checker() {
  // These statics are shared by every request thread, and the mutex guards all three of them
  // together.
  static std::mutex mutex;
  static std::shared_ptr<TokenChecker> checker;
  static std::string checkedPath;
  // The path is worked out again on each call, before the lock is taken, so a change of root takes
  // effect at the next request.
  const std::string path = TokenFilePath();
  std::lock_guard<std::mutex> lock(mutex);
  // A checker is built only on the first call or when the path has changed; otherwise every
  // request reuses the same checker.
  if (checker == nullptr || checkedPath != path) {
    checker = std::make_shared<TokenChecker>(path);
    checkedPath = path;
  }
  // The caller gets its own shared_ptr, so a checker that another thread replaces meanwhile stays
  // alive until this request is done with it.
  return checker;
}

// The 401 for a request without a valid bearer token; none when the token is good.
std::optional<HandlerResponse> Unauthorised(const HandlerRequest& request) {
  // The token stays empty when there is no Authorization header or it is not a Bearer one, and the
  // 401 then asks for a token instead of calling it invalid.
  std::optional<std::string_view> token;
  if (const std::optional<std::string_view> header = request.header("Authorization")) {
    std::string_view value = *header;
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme is matched ignoring case and must be followed by at least one character. For
    // example, "bearer  abc " loses its prefix to give " abc ", which trimming turns into "abc"; a
    // value of spaces only trims to an empty token, which still goes to the checker.
    if (value.size() > kScheme.size() &&
        platform::EqualsIgnoringCase(value.substr(0, kScheme.size()), kScheme)) {
      value.remove_prefix(kScheme.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      token = value;
    }
  }
  // The checker is fetched even without a token, so whatever problem it reports is shown on every
  // request, whether the token was accepted or not.
  const std::shared_ptr<TokenChecker> checker = Checker();
  const bool accepted = token && checker->accepts(*token);
  if (std::string problem = checker->takeProblem(); !problem.empty()) {
    platform::ShowMessageBox(problem, "nvkqdxag");
  }
  if (accepted) return std::nullopt;
  HandlerResponse refusal =
      token
          ? Error(401, "the token is not valid: unknown or revoked")
          : Error(401, "a token is needed: \"Authorization: Bearer TOKEN\" (nvkqdx-token create)");
  refusal.headers.emplace_back("WWW-Authenticate",
                               token ? std::string(kRealm) + ", error=\"invalid_token\"" : kRealm);
  return refusal;
}

// ---- Endpoints ------------------------------------------------------------------------------

JsonValue StatusJson(const RunStatus& status) {
  // "started" is null while no start time is recorded (0), so clients never see a formatted epoch.
  return JsonValue::Object({
      {"state", ActivityName(status.activity)},
      {"percent", status.percent},
      {"started", status.startTime > 0 ? JsonValue(UtcTimeText(status.startTime)) : JsonValue()},
      {"version", nvkqdx::kVersion},
      {"launchFailed", status.launchFailed},
      {"cancelRequested", status.cancelRequested},
  });
}

// The poll runs under the page lock, so it cannot interleave with a page request that reads or
// changes the same run state.
HandlerResponse GetStatus() {
  state::PageLockScope pageLock;
  return Json(200, StatusJson(PollRunStatus()));
}

// The lock covers only the reading of the catalog; the JSON is written after the lock is released.
HandlerResponse GetDevices() {
  JsonArray devices;
  {
    state::PageLockScope pageLock;
    const diag::TestCatalog catalog;
    for (const diag::CatalogDevice& device : catalog.devices()) {
      JsonArray tests;
      for (const diag::CatalogTest& test : device.tests) {
        tests.push_back(JsonValue::Object({{"keyword", test.keyword},
                                           {"description", test.description},
                                           {"media", static_cast<int>(test.mediaFlag)}}));
      }
      // "id" is the section name, the value that POST /runs expects as "device" and that
      // UnknownTest compares against.
      devices.push_back(JsonValue::Object({{"id", device.sectionName},
                                           {"title", device.title},
                                           {"description", device.description},
                                           {"tests", std::move(tests)}}));
    }
  }
  return Json(200, JsonValue::Object({{"devices", std::move(devices)}}));
}

// The tests of a run request, or why the body is not one.
std::variant<std::vector<diag::NamedTest>, std::string> ReadRunRequest(std::string_view body) {
  constexpr const char* kShape =
      "expected {\"tests\": [{\"device\": ID, \"keyword\": KEYWORD}, ...]}";
  const platform::JsonReadResult read = platform::ReadJson(body);
  // Every error return is a string and so picks the variant's string alternative, which PostRuns
  // turns into a 400.
  if (!read.ok) return "the body is not JSON: " + read.error;
  const JsonValue* list = read.value.find("tests");
  // A missing "tests" key and a "tests" that is not an array give the same shape message.
  if (list == nullptr || list->array() == nullptr) return std::string(kShape);
  if (list->array()->empty()) return std::string("\"tests\" is empty: name at least one test");
  std::vector<diag::NamedTest> tests;
  for (std::size_t i = 0; i < list->array()->size(); ++i) {
    const JsonValue& item = (*list->array())[i];
    const JsonValue* device = item.find("device");
    const JsonValue* keyword = item.find("keyword");
    // The first item that lacks a string device or keyword rejects the whole request with its
    // index, for example "tests[2]: expected ...". Other fields of an item are ignored.
    if (device == nullptr || keyword == nullptr || device->string() == nullptr ||
        keyword->string() == nullptr) {
      return "tests[" + std::to_string(i) + "]: " + kShape;
    }
    // Duplicate entries are kept in order; the metrics later keep only the first sample of a
    // repeated label set.
    tests.push_back(diag::NamedTest{*device->string(), *keyword->string()});
  }
  return tests;
}

// Why the catalog does not offer one of `tests`; empty when it offers them all.
std::string UnknownTest(const std::vector<diag::NamedTest>& tests) {
  // The catalog is read afresh for each check, and only the first unknown entry is reported.
  const diag::TestCatalog catalog;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const std::string where = "tests[" + std::to_string(i) + "]: ";
    const diag::CatalogDevice* found = nullptr;
    // There is no break, so if two devices share a section name, the last one is the one checked.
    for (const diag::CatalogDevice& device : catalog.devices()) {
      if (device.sectionName == tests[i].device) found = &device;
    }
    if (found == nullptr) {
      return where + "unknown device \"" + tests[i].device + "\" (GET " + kApiRoot +
             "/devices lists them)";
    }
    bool offered = false;
    for (const diag::CatalogTest& test : found->tests) offered |= test.keyword == tests[i].keyword;
    if (!offered) {
      return where + "device \"" + tests[i].device + "\" has no test \"" + tests[i].keyword +
             "\" that runs unattended";
    }
  }
  return std::string();
}

// Starts an inspection (no tests) or a test run of `tests`, as the pages' options do.
HandlerResponse StartRun(const std::vector<diag::NamedTest>* tests) {
  // The lock is held from the idle check through the launch, so two concurrent starts cannot both
  // see idle and both launch.
  state::PageLockScope pageLock;
  const RunStatus before = PollRunStatus();
  if (before.activity != RunActivity::idle) {
    return Error(409, std::string("a run is on (") + ActivityName(before.activity) + ")");
  }
  // The poll above sets this flag, and a diagnostics program already running blocks a new start.
  if (state::runState.diagnosticsWindowFound) {
    return Error(409, "the diagnostics program is running, started outside this agent");
  }
  // Named tests are checked only after the 409 checks, so a busy agent answers 409 even for a
  // request that names an unknown test.
  if (tests != nullptr) {
    if (std::string unknown = UnknownTest(*tests); !unknown.empty()) return Error(400, unknown);
  }
  const bool started = tests != nullptr ? diag::StartNamedTestRun(*tests)
                                        : diag::StartDiagnosticsRun(diag::RunKind::inspect);
  if (!started) {
    std::string reason = "the diagnostics program did not start";
    // This is a reference to the shared run state, so clear() consumes the refusal: its message
    // box is shown once, and the next failed start does not repeat the reason.
    std::string& refusal = state::runState.launchRefusal;
    if (!refusal.empty()) {
      platform::ShowMessageBox("not running the diagnostics program: " + refusal, "nvkqdxag");
      reason += ": " + refusal;
      refusal.clear();
    } else if (state::runState.diagnosticsWindowFound) {
      return Error(409, "the diagnostics program is running, started outside this agent");
    } else {
      reason += " or showed no progress";
    }
    return Error(503, reason);
  }
  // The run as it stands the moment it started: a run that ends at once shows as idle only from
  // the next poll on.
  HandlerResponse response = Json(202, StatusJson(CurrentRunStatus()));
  // Location points at GET /status, where the client follows the run's progress.
  response.headers.emplace_back("Location", std::string(kApiRoot) + "/status");
  return response;
}

HandlerResponse PostRuns(std::string_view body) {
  auto read = ReadRunRequest(body);
  if (const std::string* error = std::get_if<std::string>(&read)) return Error(400, *error);
  return StartRun(&std::get<std::vector<diag::NamedTest>>(read));
}

// The 409 answer for an idle agent comes from a fresh poll, so a run that has just ended cannot be
// cancelled.
HandlerResponse CancelRun() {
  state::PageLockScope pageLock;
  if (PollRunStatus().activity == RunActivity::idle) return Error(409, "no run is on");
  // This is the same shared flag that the pages' Cancel Testing sets.
  state::requestState.cancelRequested = true;
  // The poll passes the request on to the program at once, as the next page refresh would.
  (void)diag::PollDiagnosticsState();
  return Json(202, StatusJson(CurrentRunStatus()));
}

// An inspection never counts as running. Any run error or failed test gives "failed"; all tests
// passed gives "passed". An empty list, or a waiting or aborted test with none failed, gives
// "aborted": for example passed, aborted gives "aborted", and passed, failed gives "failed".
const char* OverallResult(const RunStatus& status, const RunResults& results) {
  if (status.activity == RunActivity::testing) return "running";
  bool anyFailed = !results.runError.empty();
  bool allPassed = !results.tests.empty();
  for (const TestResultRecord& test : results.tests) {
    anyFailed = anyFailed || test.outcome == TestOutcome::failed;
    allPassed = allPassed && test.outcome == TestOutcome::passed;
  }
  if (anyFailed) return "failed";
  return allPassed ? "passed" : "aborted";
}

// Status and results are read under one lock, so the test outcomes match the activity they are
// judged against.
HandlerResponse GetResults() {
  state::PageLockScope pageLock;
  const RunStatus status = PollRunStatus();
  const RunResults results = ReadRunResults(status);
  JsonValue overall;
  // "overall" stays null when the status file has no NumberOfTests, that is, when there is no last
  // run to report.
  if (results.present) {
    overall = JsonValue::Object({
        {"result", OverallResult(status, results)},
        {"status", TextOrNull(results.status)},
        {"numberOfTests", results.numberOfTests},
        {"completedTests", results.completedTests},
        {"percent", results.percent},
    });
  }
  JsonArray tests;
  for (const TestResultRecord& test : results.tests) {
    tests.push_back(JsonValue::Object({{"device", test.device},
                                       {"title", test.title},
                                       {"keyword", test.keyword},
                                       {"name", test.name},
                                       {"result", OutcomeName(test.outcome)},
                                       {"status", TextOrNull(test.status)}}));
  }
  JsonArray failures;
  for (const FailureRecord& failure : results.failures) {
    failures.push_back(JsonValue::Object({{"device", failure.device},
                                          {"keyword", failure.keyword},
                                          {"errorCode", failure.errorCode},
                                          {"description", failure.description},
                                          {"recommendedAction", failure.recommendedAction}}));
  }
  return Json(200, JsonValue::Object({{"state", ActivityName(status.activity)},
                                      {"error", TextOrNull(results.runError)},
                                      {"overall", std::move(overall)},
                                      {"tests", std::move(tests)},
                                      {"failures", std::move(failures)}}));
}

HandlerResponse GetRecord() {
  RecordComparison record;
  {
    state::PageLockScope pageLock;
    // Rows are requested here; the metrics ask for flags only.
    record = ReadRecordComparison(RowDetail::withRows);
  }
  JsonArray sections;
  for (const RecordSection& section : record.sections) {
    JsonArray lines;
    for (const RecordRow& row : section.rows) {
      lines.push_back(JsonValue::Object(
          {{"baseline", row.baseline}, {"current", row.current}, {"changed", row.changed}}));
    }
    sections.push_back(JsonValue::Object(
        {{"title", section.title}, {"changed", section.changed}, {"lines", std::move(lines)}}));
  }
  return Json(
      200, JsonValue::Object({{"available", record.available}, {"sections", std::move(sections)}}));
}

// ---- Routes ---------------------------------------------------------------------------------

enum class Method { get, post, del };

struct Route {
  const char* path;
  Method method;
  // A plain function pointer: the captureless lambdas in kRoutes convert to it.
  HandlerResponse (*answer)(const HandlerRequest& request);
};

// Paths are relative to kApiRoot and must match exactly. Each path appears once, so a path has
// exactly one method, and this order is also the order of the 404 listing.
const Route kRoutes[] = {
    {"/status", Method::get, [](const HandlerRequest&) { return GetStatus(); }},
    {"/inspect", Method::post, [](const HandlerRequest&) { return StartRun(nullptr); }},
    {"/devices", Method::get, [](const HandlerRequest&) { return GetDevices(); }},
    {"/runs", Method::post, [](const HandlerRequest& request) { return PostRuns(request.body); }},
    {"/runs/current", Method::del, [](const HandlerRequest&) { return CancelRun(); }},
    {"/results", Method::get, [](const HandlerRequest&) { return GetResults(); }},
    {"/record", Method::get, [](const HandlerRequest&) { return GetRecord(); }},
};

const char* MethodName(Method method) {
  switch (method) {
    case Method::post:
      return "POST";
    case Method::del:
      return "DELETE";
    case Method::get:
      break;
  }
  // GET is the fallback return, which the switch's get case reaches by breaking out.
  return "GET";
}

// What the Allow header lists: HEAD goes wherever GET does.
std::string AllowedMethods(Method method) {
  return method == Method::get ? "GET, HEAD" : MethodName(method);
}

// HEAD is accepted wherever GET is, in line with AllowedMethods.
bool Matches(Method method, std::string_view sent) {
  switch (method) {
    case Method::post:
      return sent == "POST";
    case Method::del:
      return sent == "DELETE";
    case Method::get:
      break;
  }
  return sent == "GET" || sent == "HEAD";
}

HandlerResponse WrongMethod(Method method) {
  HandlerResponse response = Error(405, std::string("use ") + MethodName(method));
  response.headers.emplace_back("Allow", AllowedMethods(method));
  return response;
}

}  // namespace

// Authentication comes before routing, so an unknown path without a valid token answers 401, not
// 404.
HandlerResponse HandleApiRequest(const HandlerRequest& request) {
  if (std::optional<HandlerResponse> refusal = Unauthorised(request)) return *refusal;
  for (const Route& route : kRoutes) {
    if (request.path != route.path) continue;
    // A known path with the wrong method ends the search with a 405, without trying any further
    // routes.
    if (!Matches(route.method, request.method)) return WrongMethod(route.method);
    return route.answer(request);
  }
  // The 404 lists every route in full, for example "GET /api/v1/status".
  JsonArray endpoints;
  for (const Route& route : kRoutes) {
    endpoints.push_back(std::string(MethodName(route.method)) + " " + kApiRoot + route.path);
  }
  return Json(404, JsonValue::Object({{"error", "no such endpoint: " + std::string(kApiRoot) +
                                                    std::string(request.path)},
                                      {"endpoints", std::move(endpoints)}}));
}

HandlerResponse HandleMetricsRequest(const HandlerRequest& request) {
  if (std::optional<HandlerResponse> refusal = Unauthorised(request)) return *refusal;
  // request.path is what follows the metrics root, so only the root itself serves; "/metrics/x"
  // answers 404, and the path is checked before the method.
  if (!request.path.empty()) return Error(404, "the metrics are at " + std::string(kMetricsRoot));
  if (!Matches(Method::get, request.method)) return WrongMethod(Method::get);
  MetricsSnapshot snapshot;
  {
    // The snapshot is read under the page lock, and the formatting happens after the lock is
    // released.
    state::PageLockScope pageLock;
    snapshot = ReadMetricsSnapshot();
  }
  HandlerResponse response;
  response.contentType = kMetricsType;
  response.body = FormatMetrics(snapshot);
  return response;
}

int RegisterApi(platform::ServerHandle handle) {
  // The API root is registered first; if that fails, its error is returned and the metrics root is
  // never registered.
  if (const int error = platform::RegisterRequestHandler(handle, kApiRoot, &HandleApiRequest)) {
    return error;
  }
  return platform::RegisterRequestHandler(handle, kMetricsRoot, &HandleMetricsRequest);
}

}  // namespace api
