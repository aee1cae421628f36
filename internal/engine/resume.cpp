// What the engine does after a resume, or when the network came back
// (resume.h).
#include "internal/engine/resume.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/base/format.h"

#include "internal/clock/adjuster.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"

namespace horolin::engine {

namespace {

std::string secondsText(base::Duration d) {
  return base::Sprintf("%.1fs", static_cast<double>(d) / static_cast<double>(base::Second));
}

}  // namespace

std::optional<base::Duration> ResumeWatch::Check(base::Instant now, std::optional<base::Duration> awake) {
  if (!awake && !now.HasMonotonic()) return std::nullopt;
  const std::int64_t wall = now.UnixNanos();
  const base::Duration count = awake ? *awake : now.MonotonicNanos();
  const bool had = have_;
  const std::int64_t lastWall = wall_;
  const base::Duration lastCount = awake_;
  const base::Duration stepped = stepped_;
  const double share = kJumpShare + fastestPPM_ / 1e6;
  have_ = true;
  wall_ = wall;
  awake_ = count;
  stepped_ = 0;
  fastestPPM_ = std::fabs(ratePPM_);
  if (!had) return std::nullopt;
  const base::Duration elapsed = count - lastCount;
  const base::Duration jump = (wall - lastWall) - elapsed - stepped;
  const auto bound = kJumpFloor + static_cast<base::Duration>(share * std::fabs(static_cast<double>(elapsed)));
  if (clock::absDuration(jump) <= bound) return std::nullopt;
  return jump;
}

void ResumeWatch::Rate(double ratePPM) {
  ratePPM_ = ratePPM;
  fastestPPM_ = std::max(fastestPPM_, std::fabs(ratePPM));
}

void Engine::Resumed(const std::string& how) {
  const base::Instant now = time_->Now();
  base::Duration since = 0;
  if (!beginResume(now, &since)) {
    log_->Infof("resume: %s, %s after the one dealt with already", how.c_str(), secondsText(since).c_str());
    return;
  }
  log_->Infof("resume: %s; dropping the samples from before, polling every source", how.c_str());
  afterResumeBegan(now);
}

void Engine::NetworkChanged() {
  const base::Instant now = time_->Now();
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    waiting = !resumeWaits_.IsZero();
  }
  if (waiting) {
    // Still waiting for the network after a resume: it may be back now.
    log_->Infof("network change: polling every source");
    Burst();
    return;
  }
  // Back after a gap: every source that has been polled went without an
  // answer the last time. Otherwise the sources answer as before, over
  // whatever path the change left them.
  int polled = 0, answered = 0;
  for (const auto& p : snapshotPeers()) {
    ntp::PeerLock lock(*p);
    if (p->Stopped || p->LastPoll.IsZero()) continue;
    ++polled;
    if ((p->Reach & 1) != 0) ++answered;
  }
  if (polled == 0 || answered > 0) {
    log_->Infof("network change: %d of %d polled source(s) answered their last poll; nothing to do", answered,
                polled);
    return;
  }
  base::Duration since = 0;
  if (!beginResume(now, &since)) {
    log_->Infof("network back, %s after the resume dealt with already", secondsText(since).c_str());
    return;
  }
  log_->Infof("network back: no source answered its last poll; dropping the samples from before, polling "
              "every source");
  afterResumeBegan(now);
}

std::int64_t Engine::Resumes() {
  std::lock_guard lock(mu_);
  return resumes_;
}

bool Engine::beginResume(base::Instant now, base::Duration* since) {
  std::lock_guard lock(mu_);
  if (!lastResume_.IsZero() && now - lastResume_ < kResumeMerge) {
    *since = now - lastResume_;
    return false;
  }
  lastResume_ = now;
  resumeWaits_ = now;
  resumeStep_ = true;
  resumeRestart_ = true;
  ++resumes_;
  return true;
}

void Engine::afterResumeBegan(base::Instant now) {
  // Measured against the clock before the gap, as is every reply still on
  // its way.
  for (const auto& p : snapshotPeers()) p->ClearSamples(now);
  Burst();
}

void Engine::resumeTick(base::Instant now) {
  if (auto jump = resumeWatch_.Check(now, time_->Awake())) {
    base::Duration since = 0;
    if (leap_->SystemStep(now, *jump)) {
      // The system made the leap second itself: the sources jumped too.
      log_->Infof("leap second: the system stepped the clock by %s", formatDur(*jump).c_str());
    } else if (beginResume(now, &since)) {
      log_->Infof("resume: the clock moved %s against the time the system was awake; dropping the samples "
                  "from before, polling every source",
                  formatDur(*jump).c_str());
      afterResumeBegan(now);
    }
  }
  bool restart = false;
  base::Instant waits;
  {
    std::lock_guard lock(mu_);
    restart = resumeRestart_;
    resumeRestart_ = false;
    waits = resumeWaits_;
    // What the discipline set before the gap ends: a slew in force, a
    // phase rate; the clock keeps the frequency correction.
    if (restart && clockAdjusted_) {
      if (auto st = clock_->SetFrequencyPPM(freqPPM_); !st) {
        log_->Debugf("set frequency ppm: %s", st.error().c_str());
      }
    }
  }
  if (restart) {
    discipline_->Restart(now);
    // The jump the resume made is dealt with.
    resumeWatch_.Forget();
    resumeWatch_.Check(now, time_->Awake());
  }
  if (waits.IsZero()) return;
  // A sample after the resume: the network answers. Every source is
  // polled once more from here, for samples of them all soon.
  bool answered = false, bursting = false;
  std::string who;
  for (const auto& p : snapshotPeers()) {
    ntp::PeerLock lock(*p);
    if (!p->Samples.empty() && !answered) {
      answered = true;
      who = p->Name.empty() ? p->Address : p->Name;
    }
    if (p->BurstLeft > 0) bursting = true;
  }
  if (answered) {
    {
      std::lock_guard lock(mu_);
      resumeWaits_ = base::Instant();
    }
    log_->Infof("resume: %s answers %s after the resume; polling every source", who.c_str(),
                secondsText(now - waits).c_str());
    Burst();
    return;
  }
  if (now - waits >= kResumeRetryFor) {
    {
      std::lock_guard lock(mu_);
      resumeWaits_ = base::Instant();
    }
    log_->Infof("resume: no source answered within %s; polling on schedule", secondsText(now - waits).c_str());
    return;
  }
  // The burst has been used up without an answer: another.
  if (!bursting) Burst();
}

bool Engine::takeResumeStep() {
  std::lock_guard lock(mu_);
  const bool allowed = resumeStep_;
  resumeStep_ = false;
  return allowed;
}

}  // namespace horolin::engine
