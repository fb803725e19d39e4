// The shared run state.
#include "diag/run_state.h"

namespace diag {

RunState runState;

}  // namespace diag
