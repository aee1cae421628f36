// measure: client exchanges with one server, made by the engine's own
// exchange code on a clock that is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/engine/net.h"

namespace horolin::ctl {

struct MeasureOptions {
  std::string server;
  std::int64_t count = 4;
  base::Duration interval = base::Second;
  bool json = false;
  // Where names are looked up (the system's resolver when null) and where
  // the report goes (standard output when null).
  std::shared_ptr<engine::Resolver> resolver;
  std::shared_ptr<base::Writer> out;
};

// Prints one line per exchange and a summary (or one JSON document);
// returns 0 when some exchange was answered, else 1. An exchange counts as
// sent only once its request went out: a name that does not resolve, or a
// request the system refused to send, is not one.
int Measure(const MeasureOptions& opts);

}  // namespace horolin::ctl
