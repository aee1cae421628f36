// The control channel of a running engine: its replies come from the
// report the engine's latest tick left (the status file's own figures), and
// its commands act through the engine's own operations, so that a client
// never waits for, or holds up, a worker or the discipline.
#pragma once

#include <memory>
#include <string>

#include "internal/control/server.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"

namespace horolin::control {

// threshold: the makestep threshold in seconds, for makestep's reply.
Handler EngineHandler(std::shared_ptr<engine::Engine> e, double threshold);

// Serves e's channel at the configured name (ChannelPath applied here),
// trying again while the name is taken (ListenRetrying, which logs how it
// goes); call before e's Run. The engine keeps its reports from then on.
std::unique_ptr<Server> ServeEngine(std::shared_ptr<engine::Engine> e, const std::string& configured,
                                    std::shared_ptr<logging::Logger> log);

}  // namespace horolin::control
