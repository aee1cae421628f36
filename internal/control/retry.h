// A control channel that is had as soon as it can be: while its name is
// taken (a pipe another process created first, a socket something else
// listens on) or cannot be made, it is tried again, so that the daemon
// gets its channel once the name is free instead of running on without it.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/control/server.h"
#include "internal/logging/logging.h"

namespace horolin::control {

struct RetryOptions {
  std::shared_ptr<base::Clock> clock;  // the system's when null
  base::Duration every = 10 * base::Second;  // between tries
  base::Duration warnEvery = base::Hour;     // at most one WARN in this
  ServerOptions server;
};

// Serves path (ChannelPath applied already) as Listen does, and says so:
// "control channel listening on PATH" at INFO once it is served, and
// "control channel PATH: WHY; horolinctl cannot reach this daemon" at WARN
// when the first try fails, and again at most once each warnEvery while
// the later ones fail too. Never fails; the tries end with the server.
std::unique_ptr<Server> ListenRetrying(const std::string& path, Handler handler,
                                       std::shared_ptr<logging::Logger> log, RetryOptions opts = {});

}  // namespace horolin::control
