// Test harness for the tag handlers: calls one handler with a recording emit function and resets
// the process-wide page state around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/device_selection.h"
#include "platform/http_server.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/run_state.h"
#include "state/strings.h"
#include "tests/support/test_support.h"

namespace pages_test {

struct EmitRecord {
  std::uintptr_t context;
  std::string text;
};

inline std::vector<EmitRecord>& Emitted() {
  static std::vector<EmitRecord> records;
  return records;
}

inline void RecordEmit(std::uintptr_t context, const char* text) {
  Emitted().push_back({context, text});
}

// What the browser receives from an emitted text: the server reads it as a format in which
// "%%" gives one "%" and any other "%" passes through.
inline std::string Rendered(const std::string& format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    out += format[i];
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
  }
  return out;
}

// A text as a handler is to emit it when it came from a file: every "%" doubled.
inline std::string Doubled(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Runs `handler` and checks its contract: exactly one emit, the context passed unchanged, and 1
// returned. Gives the raw emitted text.
inline std::string EmitOf(platform::TagHandler handler) {
  constexpr std::uintptr_t kContext = 0x5eed;
  Emitted().clear();
  const int result = handler(kContext, RecordEmit);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Emitted().size(), 1u);
  if (Emitted().empty()) return "<no emit>";
  EXPECT_EQ(Emitted().front().context, kContext);
  return Emitted().front().text;
}

// Every test starts from the state of a fresh process, in a sandboxed agent directory.
class PageTest : public ::testing::Test {
 protected:
  PageTest() { ResetState(); }
  ~PageTest() override { ResetState(); }

  static void ResetState() {
    state::requestState = state::RequestState{};
    state::runState = state::RunState{};
    state::progressState = state::ProgressState{};
    state::resultsTexts = state::ResultsTexts{};
    state::beginTestingScript.clear();
    state::languageState.pageLanguage = 9;
  }

  // A page asked for with a language, so the handlers produce their text.
  static void WithLanguage() { state::requestState.blankTags = false; }

  testing_support::AgentSandbox sandbox;
};

}  // namespace pages_test
