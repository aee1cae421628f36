#include "internal/base/awake.h"

namespace horolin::base {

std::optional<Duration> SystemAwake() { return std::nullopt; }

}  // namespace horolin::base
