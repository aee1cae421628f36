// An engine on virtual time with fake network and resolver, for unit tests.
#pragma once

#include <memory>

#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"
#include "tests/unit/engine/fakes.h"

namespace horolin::engine {

struct EngineFixture {
  // A whole second, so that NTP timestamps of it convert without loss.
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000000 * base::Second));
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>(clock);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeKeyExchanger> ke = std::make_shared<FakeKeyExchanger>();
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<logging::Logger> log = logging::Logger::New(out, true, clock);
  config::Config cfg = config::Default();
  std::uint64_t seed = 1;
  // Virtual time lies before the release date; the zero Instant restores
  // the build's own floor for steps.
  base::Instant stepFloor = base::Instant::FromUnixNanos(0);

  EngineFixture() { cfg.DriftFile.clear(); }

  std::shared_ptr<Engine> Make() {
    Options o;
    o.clock = clock;
    // Never the machine's clock: a simulated adjuster on virtual time.
    o.adjuster = clock::NewSimulatedAdjuster(clock).adjuster;
    o.network = net;
    o.resolver = resolver;
    o.keyExchanger = ke;
    o.random = NewSeededRandom(seed);
    o.stepFloor = stepFloor;
    auto e = Engine::New(std::make_shared<const config::Config>(cfg), log, std::move(o));
    return e.ok() ? *e : nullptr;
  }

  static config::Source Server(const std::string& addr) {
    config::Source s;
    s.Kind = std::string(config::SourceKindServer);
    s.Address = addr;
    return s;
  }
  static config::Source Pool(const std::string& addr, std::int64_t maxSources = 4) {
    config::Source s;
    s.Kind = std::string(config::SourceKindPool);
    s.Address = addr;
    s.MaxSources = maxSources;
    return s;
  }
};

}  // namespace horolin::engine
