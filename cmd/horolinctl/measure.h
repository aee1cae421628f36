// measure: client exchanges with one server, made by the engine's own
// exchange code on a clock that is only read.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.h"

namespace horolin::ctl {

struct MeasureOptions {
  std::string server;
  std::int64_t count = 4;
  base::Duration interval = base::Second;
  bool json = false;
};

// Prints one line per exchange and a summary (or one JSON document);
// returns 0 when some exchange was answered, else 1.
int Measure(const MeasureOptions& opts);

}  // namespace horolin::ctl
