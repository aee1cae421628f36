// The real Windows system-time functions behind WindowsAdjuster.
#pragma once
#ifdef _WIN32

#include <memory>

#include "internal/base/error.h"
#include "internal/clock/adjuster.h"

namespace horolin::clock {

// The process's real time-adjustment, system-time and privilege calls.
// Anything but GetSystemTimeAdjustment changes the machine's clock.
std::shared_ptr<SystemTimeAPI> NewWindowsSystemTime();

// Looks up every kernel32 entry point the package declares; the error of the
// first that cannot be found.
base::Status ResolveKernel32();

}  // namespace horolin::clock

#endif
