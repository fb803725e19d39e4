// The progress values and page texts the tag handlers keep between renderings.
#pragma once

#include <cstdint>
#include <string>

namespace pages {

struct ProgressState {
  std::int8_t loadPercent = 0;
  std::int8_t testPercent = 0;
  bool testPhase = false;
  bool testsFinished = false;
};

struct ResultsTexts {
  std::string overallResultsHtml;
  std::string individualResultsHtml;
  std::string failureAnalysisHtml;
  std::string lastPercentText;
  std::string checkAllScript;    // never filled
  std::string uncheckAllScript;  // never filled
};

extern ProgressState progressState;
extern ResultsTexts resultsTexts;

}  // namespace pages
