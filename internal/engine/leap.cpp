// The engine's side of leap seconds (internal/leap): the keeper made from
// the configuration and the system, its part of each tick, and its wakes.
#include <cmath>

#include "internal/base/json.h"
#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/leap/list.h"
#include "internal/leap/system.h"
#include "internal/ntp/peer.h"

namespace horolin::engine {

std::unique_ptr<leap::Keeper> Engine::newLeapKeeper(const config::Config& cfg, logging::Logger& log,
                                                    std::optional<bool> systemLeaps) {
  leap::Mode mode = cfg.LeapMode == config::LeapModeSmear ? leap::Mode::Smear : leap::Mode::Step;
  if (systemLeaps.value_or(leap::SystemInsertsLeaps())) {
    mode = leap::Mode::System;
    log.Infof("leap seconds: the system makes them itself (its leap-second support is on); horolin "
              "neither steps nor smears one, and drops the samples across it");
  }
  std::optional<leap::List> list;
  if (!cfg.LeapSecFile.empty()) {
    auto read = leap::LoadList(cfg.LeapSecFile);
    if (!read) {
      log.Warnf("%s: leap seconds are taken from the sources' announcements", read.error().c_str());
    } else {
      log.Infof("leapsecfile %s: %zu entries, valid until %s", cfg.LeapSecFile.c_str(), read->entries.size(),
                base::UTCText(base::Instant::FromUnixNanos(read->expiresUnix * base::Second)).c_str());
      list = std::move(*read);
    }
  }
  return std::make_unique<leap::Keeper>(mode, std::move(list), cfg.LeapSecFile, log);
}

void Engine::leapTick(base::Instant now, const std::vector<ntp::PeerSnapshot>& survivors, bool enough) {
  leap::Vote v;
  v.total = static_cast<int>(survivors.size());
  for (const auto& s : survivors) {
    if (s.Leap == ntp::LeapAddSecond) ++v.inserts;
    if (s.Leap == ntp::LeapDelSecond) ++v.deletes;
  }
  if (const base::Duration step = leap_->Tick(now, v, enough); step != 0) {
    // The sources' clocks jump by the same second: the samples in the
    // filters stay right, and those across the leap are dropped as they
    // come (leap::Keeper::Sample). No makestep limit counts this step.
    if (auto st = clock_->Step(step); !st) {
      leap_->Stepped(false, st.error().Message());
      std::lock_guard lock(mu_);
      clockTrouble_ = "step clock failed: " + st.error().Message();
    } else {
      ++steps_;
      resumeWatch_.Stepped(step);  // a step, not a resume
      leap_->Stepped(true, "");
    }
  }
  if (leap_->RateChanged(time_->Now())) {
    // The smear begins or ends: what was last written, with its new rate.
    std::lock_guard lock(mu_);
    if (lastWrite_.rate) {
      setRateLocked(lastWrite_.ppm, lastWrite_.limitPPM);
    } else {
      setFrequencyLocked(freqPPM_);
    }
  }
}

base::Instant Engine::leapWake(base::Instant now) {
  const base::Instant wall = leap_->NextWake(now);
  if (wall.IsZero()) return base::Instant();
  // The wall gets there at the rate in force; a later tick plans again.
  const auto toWall = static_cast<double>(wall.UnixNanos() - now.UnixNanos());
  if (toWall <= 0) return now;
  const double ratePPM = clock_->WrittenRatePPM();
  return now + static_cast<base::Duration>(std::ceil(toWall / (1 + ratePPM / 1e6)));
}

leap::Status Engine::LeapStatus() { return leap_->Report(time_->Now()); }

}  // namespace horolin::engine
