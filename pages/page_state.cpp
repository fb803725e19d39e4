// The progress values and page texts kept between renderings.
#include "pages/page_state.h"

namespace pages {

ProgressState progressState;
ResultsTexts resultsTexts;

}  // namespace pages
