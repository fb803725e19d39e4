// The progress values and page texts the tag handlers keep between renderings.
#pragma once

#include <cstdint>
#include <string>

namespace state {

// Written by the device table handler (pages/) at each rendering, under the page lock; read by
// the results handlers of the same page.
struct ProgressState {
  std::int8_t loadPercent = 0;
  std::int8_t testPercent = 0;
  bool testPhase = false;
  bool testsFinished = false;
};

// Written by the results handlers (pages/) under the page lock; failureAnalysisHtml is also
// emptied by the launch (diag/) when a new run starts.
struct ResultsTexts {
  std::string overallResultsHtml;
  std::string individualResultsHtml;
  std::string failureAnalysisHtml;
  std::string lastPercentText;
};

extern ProgressState progressState;
extern ResultsTexts resultsTexts;

// The Begin Testing script of the latest device-table rendering: written by the device
// selection (diag/device_selection.h) under the page lock, emitted by the BeginTesting handler.
extern std::string beginTestingScript;

}  // namespace state
