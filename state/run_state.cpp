// The shared run state.
#include "state/run_state.h"

namespace state {

RunState runState;

}  // namespace state
