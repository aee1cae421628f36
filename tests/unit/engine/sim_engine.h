// An engine over the simulated clock adjuster, with a fake network that
// runs on the true-time clock and a resolver that knows no names.
#pragma once

#include <memory>

#include "internal/base/io.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"
#include "tests/unit/engine/fakes.h"

namespace horolin::engine {

inline base::Result<std::shared_ptr<Engine>> NewSimulatedEngine(
    const config::Config& cfg, const clock::SimulatedAdjuster& sim,
    std::shared_ptr<base::ManualClock> truth, std::shared_ptr<base::Writer> out,
    // Virtual time lies before the release date; the zero Instant restores
    // the build's own floor for steps.
    base::Instant stepFloor = base::Instant::FromUnixNanos(0),
    std::shared_ptr<FakeNetwork> net = nullptr) {
  Options o;
  o.clock = sim.clock;
  o.adjuster = sim.adjuster;
  o.network = net ? std::move(net) : std::make_shared<FakeNetwork>(std::move(truth));
  o.resolver = std::make_shared<FakeResolver>();
  o.random = NewSeededRandom(1);
  o.stepFloor = stepFloor;
  return Engine::New(std::make_shared<const config::Config>(cfg),
                     logging::Logger::New(std::move(out), true, sim.clock), std::move(o));
}

}  // namespace horolin::engine
