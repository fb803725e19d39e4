// The JSON API under /api/v1/ and the Prometheus metrics under /metrics: served by the HTTP
// server beside the web extension (they never pass through the page dispatcher), opened only by
// "Authorization: Bearer TOKEN" with a token of the token file (token_store.h). The setup
// password and the pages' session cookie open nothing here.
//
// Runs started here and from the pages are one and the same run: every endpoint takes the page
// lock (state::PageLockScope) while it reads or changes the run and request state, and starts,
// polls and cancels runs through the same launch (diag/launch.h) as the pages.
//
//   GET    /api/v1/status        state (idle, inspecting, testing), percent, start, version
//   POST   /api/v1/inspect       starts an inspection: 202; 409 while a run is on
//   GET    /api/v1/devices       the catalog
//   POST   /api/v1/runs          {"tests": [{"device", "keyword"}]}: 202; 409; 400 with a reason
//   DELETE /api/v1/runs/current  asks the run to stop, as Cancel Testing: 202; 409 when none
//   GET    /api/v1/results       the last run: overall status, each test, each failure
//   GET    /api/v1/record        the configuration record's sections against the baseline
//   GET    /metrics              text exposition format
// Errors are JSON, {"error": "<reason>"}; a launch that fails answers 503.
#pragma once

#include "platform/http_server.h"

namespace api {

inline constexpr const char* kApiRoot = "/api/v1";
inline constexpr const char* kMetricsRoot = "/metrics";

// Registers both roots with the server. 0, or the server's error for the first that failed.
[[nodiscard]] int RegisterApi(platform::ServerHandle handle);

platform::HandlerResponse HandleApiRequest(const platform::HandlerRequest& request);
platform::HandlerResponse HandleMetricsRequest(const platform::HandlerRequest& request);

}  // namespace api
