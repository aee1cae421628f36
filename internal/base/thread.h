// Threads that are never joined: a worker that ends on its own, or one left
// to the end of the process. On Windows they are the system's own threads:
// the C++ runtime's detached threads there (winpthreads) have been seen,
// under Wine, to start with the function of another thread made at the
// same moment, so that one worker ran twice and another never.
#pragma once

#include <functional>

#include "internal/base/error.h"

namespace horolin::base {

// Runs fn on a new thread of its own; fails when the system makes none.
Status StartDetached(std::function<void()> fn);

}  // namespace horolin::base
