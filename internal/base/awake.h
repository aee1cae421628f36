// The machine's own count of the time it has been awake, read by the
// system clock (Clock::Awake).
#pragma once

#include <optional>

#include "internal/base/time.h"

namespace horolin::base {

// Windows: the unbiased interrupt time, which leaves out sleep and
// hibernation. Elsewhere nothing: there the monotonic clock itself stops
// while the machine is suspended.
std::optional<Duration> SystemAwake();

}  // namespace horolin::base
