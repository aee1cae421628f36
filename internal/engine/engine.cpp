// Engine lifecycle: construction, Run, and the worker loops.
#include "internal/engine/engine.h"

#include "internal/engine/drift.h"
#include "internal/nts/dump.h"

#include <algorithm>

#include "internal/base/thread.h"
#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/engine/release.h"
#include "internal/engine/tick.h"
#include "internal/ntp/peer.h"

namespace horolin::engine {

namespace {

constexpr base::Duration kTickPeriod = 1 * base::Second;
constexpr base::Duration kRefreshPeriod = 300 * base::Second;
constexpr std::int64_t kStartSpreadMs = 500;
// Never two polls of one peer closer than this, whatever its schedule says.
constexpr base::Duration kPollGap = 100 * base::Millisecond;
// The longest single sleep of a peer worker; a peer that is not due again
// within it is simply looked at again.
constexpr base::Duration kLongestWait = 1 * base::Hour;

}  // namespace

Engine::Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
               Options opts)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      clock_(std::move(opts.adjuster)),
      time_(std::move(opts.clock)),
      net_(std::move(opts.network)),
      resolver_(std::move(opts.resolver)),
      random_(std::move(opts.random)),
      ke_(std::move(opts.keyExchanger)),
      stepFloor_(opts.stepFloor.IsZero() ? kReleaseDate : opts.stepFloor),
      driftFile_(cfg_->DriftFile),
      tickOnGrid_(cfg_->Discipline != config::DisciplineAdaptive),
      tickGridOrigin_(time_->Now()),
      lastDriftSave_(time_->Now()),
      savedDrift_(formatDrift(0)),
      disciplineClock_(newDisciplineClock(*this)),
      discipline_(newDiscipline(*cfg_, *disciplineClock_, *log_)),
      tickLists_(std::make_unique<TickLists>()),
      leap_(newLeapKeeper(*cfg_, *log_, opts.systemLeaps)) {
  nextTick_ = tickGridOrigin_ + kTickPeriod;
  sources_ = cfg_->Sources;
}

Engine::~Engine() = default;

base::Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<const config::Config> cfg,
                                                  std::shared_ptr<logging::Logger> log) {
  return New(std::move(cfg), std::move(log), Options{});
}

base::Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<const config::Config> cfg,
                                                  std::shared_ptr<logging::Logger> log,
                                                  Options opts) {
  if (!opts.adjuster) {
    clock::SystemAdjuster sys = clock::NewSystemAdjuster();
    if (!sys.adjuster) return base::Errorf("no clock adjuster for this system");
    opts.adjuster = std::move(sys.adjuster);
    // Time is read from the clock the adjuster drives, so that a simulated
    // clock sees its own corrections.
    if (!opts.clock) opts.clock = std::move(sys.clock);
  }
  if (!opts.clock) opts.clock = base::SystemClock();
  if (!opts.network) opts.network = SystemNetwork(opts.clock);
  if (!opts.resolver) opts.resolver = SystemResolver();
  if (!opts.random) opts.random = NewRandom();
  if (!opts.keyExchanger) {
    opts.keyExchanger = SystemKeyExchanger(
        opts.clock, nts::TrustConfig{cfg->NTSTrustedCerts, cfg->NoSystemCert});
  }
  auto e = std::make_shared<Engine>(std::move(cfg), std::move(log), std::move(opts));
  e->loadDrift();
  return e;
}

base::Status Engine::Run(const base::Cancellation& cancel) {
  log_->Infof("starting horolin engine with %d configured source(s)",
              static_cast<int>(cfg_->Sources.size()));
  if (!cfg_->NTSDumpDir.empty() &&
      std::any_of(cfg_->Sources.begin(), cfg_->Sources.end(), [](const auto& s) { return s.NTS; })) {
    (void)dumpDirUsable();
  }
  if (auto st = resolveAndBuildPeers(cancel); !st) {
    log_->Warnf("initial resolve failed: %s (will retry on refresh)", st.error().c_str());
  }
  publishStarted();
  setRunSignal(cancel);
  for (const auto& peer : snapshotPeers()) startPeerWorker(cancel, peer);
  startWorker([cancel](Engine& e) { e.disciplineLoop(cancel); });
  startWorker([cancel](Engine& e) {
    e.tickerLoop(cancel, kRefreshPeriod, [&e, &cancel] {
      e.refreshPools(cancel);
      e.tickAfterWork(cancel);  // the list may have changed
    });
  });
  cancel.Wait();
  // Workers are not waited for: they notice the cancellation on their own.
  // No slew may outlive the engine: the clock keeps only its frequency.
  holdFrequency();
  saveDrift(true);
  // Whoever watches the files learns that the clock is no longer kept.
  publishStopped();
  log_->Infof("engine stopped");
  return base::Ok();
}

void Engine::setRunSignal(const base::Cancellation& cancel) {
  std::lock_guard lock(mu_);
  runCancel_ = cancel;
}

void Engine::holdFrequency() {
  std::lock_guard tick(tickMu_);
  stopped_ = true;
  std::lock_guard lock(mu_);
  if (!clockAdjusted_) return;  // what the system had is left alone
  if (auto st = clock_->SetFrequencyPPM(freqPPM_); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
  }
}

void Engine::workerLine(bool warn, const std::string& line) {
  // Run marks the stop under tickMu_ before it says so.
  std::lock_guard tick(tickMu_);
  if (stopped_) {
    log_->Debugf("%s", line.c_str());
  } else if (warn) {
    log_->Warnf("%s", line.c_str());
  } else {
    log_->Infof("%s", line.c_str());
  }
}

std::vector<std::shared_ptr<ntp::Peer>> Engine::snapshotPeers() {
  std::lock_guard lock(mu_);
  return peers_;
}

void Engine::peerLoop(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer) {
  // Spreads the first polls of sources that start together.
  if (!time_->Sleep(random_->Intn(kStartSpreadMs) * base::Millisecond, &cancel)) return;
  base::Instant earliest;
  for (;;) {
    if (cancel.Cancelled()) return;
    const base::Instant now = time_->Now();
    if (peer->Due(now) && (earliest.IsZero() || !now.Before(earliest))) {
      PollDone done;
      pollOnce(cancel, peer, &done);
      earliest = (done.ended.IsZero() ? time_->Now() : done.ended) + kPollGap;
      // What the poll brought (a sample, or a reach that fell) goes to the
      // discipline on this worker, awake anyway.
      tickAfterWork(cancel, peer.get(), done);
      continue;
    }
    // A tick this worker took on (disciplineTick) runs here when it is due.
    base::Instant taken = takenTick(*peer);
    if (!taken.IsZero() && !now.Before(taken)) {
      disciplineTick(peer.get());
      continue;
    }
    // Only this worker and a burst move the peer's schedule (the exchange
    // does, through MarkSent and AddSample), so the wait it reads now stays
    // right until it polls again; a stop, the peer's retirement or a burst
    // cuts it short. The wake is in place before the wait is read, so a
    // burst that comes in between still ends this sleep.
    const base::Cancellation wake;
    {
      std::lock_guard lock(mu_);
      peerWakes_[peer.get()] = wake;
    }
    const std::uint64_t sub = cancel.Subscribe([wake] { wake.Cancel(); });
    base::Duration wait = peerWait(*peer, now, earliest);
    taken = takenTick(*peer);
    if (!taken.IsZero() && taken - now < wait) wait = taken - now;
    time_->Sleep(wait, &wake);
    cancel.Unsubscribe(sub);
  }
}

void Engine::dropTakenTick(const ntp::Peer& peer) {
  std::lock_guard lock(wakeMu_);
  if (tickTaker_ != &peer) return;
  // The tick this worker took on is the discipline worker's again.
  tickTaker_ = nullptr;
  wake_.Cancel();
}

std::size_t Engine::Burst() {
  const base::Instant now = time_->Now();
  const std::vector<std::shared_ptr<ntp::Peer>> peers = snapshotPeers();
  for (const auto& p : peers) p->Burst(now);
  std::lock_guard lock(mu_);
  ++bursts_;
  for (auto& [peer, wake] : peerWakes_) wake.Cancel();
  return peers.size();
}

std::int64_t Engine::Bursts() {
  std::lock_guard lock(mu_);
  return bursts_;
}

namespace {
// A request for a step that no update has answered by then is dropped: a
// step long after it was asked for would surprise whoever asked.
constexpr base::Duration kStepRequestLife = 60 * base::Second;
}  // namespace

std::optional<StatusReport> Engine::RequestStep() {
  std::optional<StatusReport> r = LatestReport();
  if (!r) return r;
  {
    std::lock_guard lock(mu_);
    stepRequested_ = time_->Now();
  }
  Burst();
  return r;
}

double Engine::MakeStepThreshold() const { return cfg_->MakeStep.Threshold; }

bool Engine::takeStepRequest() {
  std::lock_guard lock(mu_);
  const bool fresh = !stepRequested_.IsZero() && time_->Now() - stepRequested_ < kStepRequestLife;
  stepRequested_ = base::Instant();
  return fresh;
}

std::optional<StatusReport> Engine::LatestReport() {
  std::shared_ptr<const StatusReport> latest;
  {
    std::lock_guard lock(mu_);
    latest = latestReport_;
  }
  if (!latest) return std::nullopt;
  StatusReport r = *latest;
  ageReport(r, time_->Now());
  return r;
}

base::Duration peerWait(ntp::Peer& peer, base::Instant now, base::Instant earliest) {
  base::Duration wait;
  {
    ntp::PeerLock lock(peer);
    wait = peer.NextPoll - now;
  }
  if (!earliest.IsZero() && earliest - now > wait) wait = earliest - now;
  if (wait <= 0 || wait > kLongestWait) wait = kLongestWait;
  return wait;
}

void Engine::startWorker(std::function<void(Engine&)> fn) {
  std::shared_ptr<Engine> self = shared_from_this();
  ++activeWorkers_;
  auto started = base::StartDetached([self, fn = std::move(fn)] {
    fn(*self);
    --self->activeWorkers_;
  });
  if (!started) {
    --activeWorkers_;
    log_->Errorf("start worker: %s", started.error().c_str());
  }
}

void Engine::startPeerWorker(const base::Cancellation& cancel, std::shared_ptr<ntp::Peer> peer) {
  base::Cancellation stop;
  {
    std::lock_guard lock(mu_);
    peerStops_[peer.get()] = stop;
  }
  startWorker([cancel, stop, peer = std::move(peer)](Engine& e) {
    const std::uint64_t sub = cancel.Subscribe([stop] { stop.Cancel(); });
    e.peerLoop(stop, peer);
    cancel.Unsubscribe(sub);
    e.dropTakenTick(*peer);
    if (peer->NTS) e.dropNTSSession(*peer);
    std::lock_guard lock(e.mu_);
    e.peerStops_.erase(peer.get());
    e.peerWakes_.erase(peer.get());
  });
}

void Engine::tickerLoop(const base::Cancellation& cancel, base::Duration period,
                        const std::function<void()>& fn) {
  base::Instant next = time_->Now() + period;
  for (;;) {
    const base::Duration wait = next - time_->Now();
    if (wait > 0) {
      if (!time_->Sleep(wait, &cancel)) return;
    }
    if (cancel.Cancelled()) return;
    // Ticks that fell due while the last call ran collapse into this one.
    const base::Instant now = time_->Now();
    while (!next.After(now)) next = next + period;
    fn();
  }
}

std::int64_t pickInt(std::int64_t perSource, std::int64_t global) {
  return perSource > 0 ? perSource : global;
}

}  // namespace horolin::engine
