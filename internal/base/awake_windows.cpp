#include "internal/base/awake.h"

#include <windows.h>

namespace horolin::base {

std::optional<Duration> SystemAwake() {
  ULONGLONG units = 0;  // of 100 ns
  if (!QueryUnbiasedInterruptTime(&units)) return std::nullopt;
  return static_cast<Duration>(units) * 100;
}

}  // namespace horolin::base
