#include "internal/leap/system.h"

namespace horolin::leap {

// The native build drives a simulated clock that knows no leap seconds.
bool SystemInsertsLeaps() { return false; }

}  // namespace horolin::leap
