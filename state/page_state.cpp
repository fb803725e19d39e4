// The progress values and page texts kept between renderings.
#include "state/page_state.h"

namespace state {

ProgressState progressState;
ResultsTexts resultsTexts;
std::string beginTestingScript;

}  // namespace state
