// The discipline tick: it keeps the adjuster's slew and frequency going,
// reads and selects the peers, writes the status table on each half minute
// of wall time and hands the selection to the configured
// discipline (internal/discipline), which makes at most one update of the
// clock through the engine's side of discipline::Clock, here: the update
// count, the frequency and rate writes, the drift saves, the hardware-clock
// requests and the step rule, shared by both disciplines. A step empties
// every peer's sample window, and never sets the clock before the build's
// release date (or the engine's stepFloor) nor more than half an NTP era
// after it: no source that asks for that can be right.
//
// A tick runs when there is work, not every second: on the peer's worker
// right after each poll (a sample, or a reach that fell), after a pool
// refresh, and on the discipline worker at the next moment the tick itself
// planned (scheduleNextTick): the half minute, the adjuster's next write
// (a slew that ends, the legacy rounding of a frequency), a phase rate that
// ends, the hourly drift save. Under the legacy calls the rounding asks for
// a write whenever the owed fraction of a unit reaches half of one: about
// 2 min(f, 1 - f) wakeups a second for a frequency f units past a whole
// value, at most one a second. With the precise calls' unit, a thousandth
// of it, the adjuster holds its value until the clock is owed a
// microsecond, which takes minutes.
//
// The classic loop was built on a tick once a second, and its figures
// depend on where its actions fall: it acts on a sample at the first whole
// second (from the engine's start) after the reply, and several replies
// within one second make one update. Its ticks stay on that grid
// (tickGridAt): the tick after a poll waits for the next second of it, left
// to the discipline worker when that wakes by then anyway, and the wakes
// the tick plans round up to it. Where the socket stamps arrivals the
// reply itself waits in the socket until that second (holdReplyUntil), so
// that the worker wakes once for the reply and its tick. It acts as with a tick every second,
// which would have done nothing in between.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/discipline/discipline.h"
#include "internal/engine/engine.h"
#include "internal/engine/release.h"
#include "internal/engine/tick.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::engine {

namespace {

constexpr std::int64_t kStatusEverySeconds = 30;
constexpr double kNanosPerSecond = 1e9;
constexpr std::int64_t kDriftSaveMask = 15;  // every 16th update
constexpr base::Duration kRTCSyncEvery = 660 * base::Second;
constexpr std::int64_t kMinShownPoll = 4;
constexpr std::int64_t kMaxShownPoll = 17;
constexpr base::Duration kTickPeriod = 1 * base::Second;
// The wait of a worker with nothing to do.
constexpr base::Duration kIdleTick = 1 * base::Hour;
// Past the half minute by this much, so that rounding never wakes the
// worker just before it.
constexpr base::Duration kWallMargin = 1 * base::Microsecond;
// The replies of one round of polls: the sources' first polls spread over
// half a second, and each keeps its place from then on.
constexpr base::Duration kRoundSpread = 1 * base::Second;
// How often the time adjustment is read back after the first time.
constexpr base::Duration kAdjustmentCheckEvery = 1 * base::Hour;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void Engine::disciplineTick(ntp::Peer* taker) {
  std::lock_guard tick(tickMu_);
  const base::Instant began = time_->Now();
  if (stopped_) {
    // Nothing is due any more: the worker sleeps until it sees the end.
    std::lock_guard lock(wakeMu_);
    nextTick_ = time_->Now() + kIdleTick;
    return;
  }
  TickLists& lists = *tickLists_;
  {
    std::lock_guard lock(mu_);
    // Copied only when it changed: the copy holds every peer it lists, so
    // an equal list is made of the same peers.
    if (lists.peers != peers_) lists.peers = peers_;
  }
  const std::vector<std::shared_ptr<ntp::Peer>>& peers = lists.peers;
  const config::Config& cfg = *cfg_;

  // Whatever else this tick does: the slew in force goes on or ends, and
  // the frequency correction holds on average.
  if (auto st = clock_->Maintain(kTickPeriod); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
  }
  saveDriftIfDue();
  // A resume, found now or told since the last tick, comes before what
  // this tick reads of the peers.
  resumeTick(time_->Now());

  std::vector<ntp::PeerSnapshot>& snapshots = lists.snapshots;
  snapshots.resize(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) peers[i]->SnapshotInto(snapshots[i]);
  discipline_->Select(discipline::SelectionInput{peers, snapshots, cfg.MinSources, cfg.MaxDistance},
                      lists.scratch, lists.survivorIndex, lists.verdicts);
  std::vector<ntp::PeerSnapshot>& survivors = lists.survivors;
  survivors.resize(lists.survivorIndex.size());
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    survivors[i] = snapshots[lists.survivorIndex[i]];
  }
  const StatusPublisher publisher(*this, snapshots, survivors, lists.verdicts);  // as the tick ends

  const base::Instant now = time_->Now();
  // Once in the first second of each half minute, however many ticks fall
  // into it (a tick follows every poll as well as the worker's own wakes).
  const std::int64_t second = floorDiv(now.UnixNanos(), base::Second);
  const bool statusTick = second % kStatusEverySeconds == 0 && second != lastStatusSecond_;
  if (statusTick) {
    lastStatusSecond_ = second;
    logStatus(snapshots, survivors, &lists.verdicts);
  }

  const auto nSurvivors = static_cast<std::int64_t>(survivors.size());
  if (nSurvivors < cfg.MinSources) {
    // Said when the shortage begins and then only beside each status table:
    // a machine without network would otherwise log it every second.
    if (!tooFewSurvivors_ || statusTick) {
      log_->Debugf("not enough survivors (%lld < %lld)", static_cast<long long>(nSurvivors),
                   static_cast<long long>(cfg.MinSources));
    }
    tooFewSurvivors_ = true;
  } else {
    tooFewSurvivors_ = false;
  }
  leapTick(now, survivors, !tooFewSurvivors_);
  discipline_->Tick(discipline::Input{now, peers, snapshots, survivors, !tooFewSurvivors_});
  scheduleNextTick(began, now, taker);
}

base::Instant Engine::tickGridAt(base::Instant t) const {
  const base::Duration d = t - tickGridOrigin_;
  if (d > std::numeric_limits<base::Duration>::max() - kTickPeriod) return t;
  // Rounded up; the division truncates towards zero, which for d < 0 is up.
  std::int64_t k = d / kTickPeriod;
  if (d % kTickPeriod > 0) ++k;
  return tickGridOrigin_ + k * kTickPeriod;
}

base::Instant Engine::requestTickAfterWork(base::Instant now) {
  if (!tickOnGrid_) {
    const base::Instant until = now + kRoundSpread;
    if (!pollDueWithin(now, until)) return now;
    // The tick after that poll takes this reply too.
    std::lock_guard lock(wakeMu_);
    addPendingLocked(now, until);
    return base::Instant();
  }
  const base::Instant at = tickGridAt(now);
  std::lock_guard lock(wakeMu_);
  if (nextTick_.After(at)) {
    // One worker waits for a second and its tick serves every reply
    // before it: in a burst, or when several sources answer within the
    // second, the others need not wake for it too.
    if (gridWaitAt_ == at) return base::Instant();
    gridWaitAt_ = at;
    return at;
  }
  // The discipline worker ticks at or before that second: it keeps the
  // second in its plan until a tick begun after this reply has run.
  addPendingLocked(now, at);
  return base::Instant();
}

void Engine::addPendingLocked(base::Instant since, base::Instant by) {
  // One slot for all: served only by a tick after the latest reply, due by
  // the earliest deadline.
  if (pendingBy_.IsZero()) {
    pendingSince_ = since;
    pendingBy_ = by;
    return;
  }
  if (pendingSince_.Before(since)) pendingSince_ = since;
  if (by.Before(pendingBy_)) pendingBy_ = by;
}

bool Engine::pollDueWithin(base::Instant now, base::Instant until) {
  for (const auto& p : snapshotPeers()) {
    ntp::PeerLock lock(*p);
    if (p->NextPoll.After(now) && !p->NextPoll.After(until)) return true;
  }
  return false;
}

base::Instant Engine::holdReplyUntil(base::Instant sent) {
  if (!tickOnGrid_ || !arrivalStampsSeen_) return base::Instant();
  const base::Instant at = tickGridAt(sent + 1);
  std::lock_guard lock(wakeMu_);
  // Read at once, its tick is another worker's (requestTickAfterWork).
  if (!nextTick_.After(at) || gridWaitAt_ == at) return base::Instant();
  // Replies before it are left to this worker's tick, as to a grid wait.
  gridWaitAt_ = at;
  return at;
}

void Engine::tickHeldSecond(base::Instant at, ntp::Peer* taker) {
  gridWaitOver(at);
  if (lastTickBegan().Before(at)) disciplineTick(taker);
}

void Engine::tickAfterWork(const base::Cancellation& cancel, ntp::Peer* taker, const PollDone& done) {
  const base::Instant now = time_->Now();
  if (!done.heldFor.IsZero()) {
    // The reply came before the held second, which has come: its tick now,
    // unless one begun since the reply was taken in has seen it.
    gridWaitOver(done.heldFor);
    if (lastTickBegan().Before(now)) disciplineTick(taker);
    return;
  }
  const base::Instant at = requestTickAfterWork(now);
  if (at.IsZero()) return;
  const bool slept = at - now <= 0 || time_->Sleep(at - now, &cancel);
  gridWaitOver(at);
  if (!slept) return;
  // Another worker's tick since then has seen what this poll brought.
  if (!lastTickBegan().Before(at)) return;
  disciplineTick(taker);
}

void Engine::gridWaitOver(base::Instant at) {
  std::lock_guard lock(wakeMu_);
  // Replies from now on are not seen by a tick begun before them.
  if (gridWaitAt_ == at) gridWaitAt_ = base::Instant();
}

base::Instant Engine::lastTickBegan() {
  std::lock_guard lock(wakeMu_);
  return lastTickBegan_;
}

void Engine::scheduleNextTick(base::Instant began, base::Instant now, ntp::Peer* taker) {
  // The next half minute of wall time, for the status table. Waits run on
  // the monotonic reading, which the corrections leave alone: the wall
  // gets there at the rate in force, which holds until the adjuster's next
  // write (a wake of its own, below).
  const std::int64_t wall = now.UnixNanos();
  const std::int64_t period = kStatusEverySeconds * base::Second;
  const auto toWall = static_cast<double>((floorDiv(wall, period) + 1) * period - wall);
  const double ratePPM = clock_->WrittenRatePPM();
  resumeWatch_.Rate(ratePPM);
  // On the grid, its first second that reads the half minute: the one
  // the tick every second wrote the table on.
  const base::Instant atWall = now + static_cast<base::Duration>(std::ceil(toWall / (1 + ratePPM / 1e6)));
  base::Instant due = tickOnGrid_ ? tickGridAt(atWall) : atWall + kWallMargin;
  // On the grid a wake rounds up to it.
  auto earlier = [&](base::Instant t) {
    if (t.IsZero()) return;
    if (tickOnGrid_) t = tickGridAt(t);
    if (t.Before(due)) due = t;
  };
  // The adjuster's next write of a slew or of its rounding (on the grid:
  // its calls on the seconds after this one), the discipline's own (a phase
  // rate that ends), an hourly drift save.
  const base::Instant nextSecond = tickOnGrid_ ? tickGridAt(began + 1) : base::Instant();
  earlier(clock_->MaintainDue(kTickPeriod, nextSecond));
  earlier(discipline_->NextWake());
  earlier(driftSaveDue());
  // A leap's moments come on time, off the grid: the step at 23:59:60.
  if (const base::Instant w = leapWake(now); !w.IsZero() && w.Before(due)) due = w;
  // A peer's worker sleeps until its next poll: a tick before that is one
  // it can run on time.
  base::Instant takerFreeUntil;
  if (taker != nullptr) {
    ntp::PeerLock lock(*taker);
    takerFreeUntil = taker->NextPoll;
  }
  std::lock_guard lock(wakeMu_);
  lastTickBegan_ = began;
  // A tick after a poll left to another worker: served by this one if it
  // began after the reply, else still due.
  if (!pendingBy_.IsZero()) {
    if (began.Before(pendingSince_)) {
      if (pendingBy_.Before(due)) due = pendingBy_;
    } else {
      pendingSince_ = base::Instant();
      pendingBy_ = base::Instant();
    }
  }
  nextTick_ = due;
  tickTaker_ = nullptr;
  // A tick on another worker (after a poll) may need a tick sooner than
  // the discipline worker planned: that worker runs it if it can, else the
  // discipline worker wakes to look at the plan.
  if (!workerUntil_.IsZero() && due.Before(workerUntil_)) {
    if (taker != nullptr && due.Before(takerFreeUntil)) {
      tickTaker_ = taker;
    } else {
      wake_.Cancel();
    }
  }
}

base::Instant Engine::nextTickDue() {
  std::lock_guard lock(wakeMu_);
  return nextTick_;
}

base::Instant Engine::takenTick(const ntp::Peer& peer) {
  std::lock_guard lock(wakeMu_);
  return tickTaker_ == &peer ? nextTick_ : base::Instant();
}

Engine::WorkerSleep Engine::workerSleeps() {
  std::lock_guard lock(wakeMu_);
  if (wake_.Cancelled()) wake_ = base::Cancellation();
  workerUntil_ = nextTick_;
  return WorkerSleep{nextTick_, wake_};
}

void Engine::workerAwake() {
  std::lock_guard lock(wakeMu_);
  workerUntil_ = base::Instant();
}

void Engine::disciplineLoop(const base::Cancellation& cancel) {
  {
    std::lock_guard lock(wakeMu_);
    const base::Instant first = time_->Now() + kTickPeriod;
    nextTick_ = tickOnGrid_ ? tickGridAt(first) : first;
  }
  const std::uint64_t sub = cancel.Subscribe([this] {
    std::lock_guard lock(wakeMu_);
    wake_.Cancel();
  });
  for (;;) {
    const WorkerSleep sleep = workerSleeps();
    // Checked after the new signal is in place: a cancellation from now on
    // fires it.
    if (cancel.Cancelled()) break;
    const base::Duration wait = sleep.until - time_->Now();
    if (wait > 0) time_->Sleep(wait, &sleep.wake);
    workerAwake();
    if (cancel.Cancelled()) break;
    // Woken early to look at a new plan, or on time.
    if (!time_->Now().Before(nextTickDue())) disciplineTick();
  }
  cancel.Unsubscribe(sub);
}

// The engine's side of what a discipline may do to the clock.
class Engine::DisciplineClock final : public discipline::Clock {
 public:
  explicit DisciplineClock(Engine& e) : e_(e) {}
  base::Instant Now() override { return e_.time_->Now(); }
  double FrequencyPPM() override {
    std::lock_guard lock(e_.mu_);
    return e_.freqPPM_;
  }
  // A clock that does not take the adjustment teaches no frequency: the
  // one held stays (the drift file's, or the last one learned).
  void SetFrequencyPPM(double ppm) override {
    std::lock_guard lock(e_.mu_);
    const double before = e_.freqPPM_;
    e_.freqPPM_ = ppm;
    e_.setFrequencyLocked(ppm);
    if (e_.adjustmentIgnored_) e_.freqPPM_ = before;
  }
  void HoldFrequencyPPM(double ppm) override {
    std::lock_guard lock(e_.mu_);
    if (!e_.adjustmentIgnored_) e_.freqPPM_ = ppm;
  }
  void SetRatePPM(double ppm, double limitPPM) override {
    std::lock_guard lock(e_.mu_);
    e_.setRateLocked(ppm, limitPPM);
  }
  base::Status Slew(base::Duration offset, double maxRatePPM) override {
    base::Status st = e_.clock_->Slew(offset, maxRatePPM);
    if (!st) {
      std::lock_guard lock(e_.mu_);
      e_.clockTrouble_ = "slew failed: " + st.error().Message();
    }
    return st;
  }
  std::int64_t CountUpdate(base::Duration offset) override { return e_.countUpdate(offset); }
  discipline::StepOutcome StepIfDue(base::Duration offset, std::int64_t update) override {
    return e_.stepIfDue(offset, update);
  }
  void SaveDriftOnUpdate() override {
    std::lock_guard lock(e_.mu_);
    e_.saveDriftOn16thUpdateLocked();
  }
  void RequestRTCSync() override { e_.requestRTCSync(); }
  void PollMovedEarlier(ntp::Peer& peer) override {
    std::lock_guard lock(e_.mu_);
    if (auto it = e_.peerWakes_.find(&peer); it != e_.peerWakes_.end()) it->second.Cancel();
  }

 private:
  Engine& e_;
};

std::unique_ptr<discipline::Discipline> Engine::newDiscipline(const config::Config& cfg,
                                                              discipline::Clock& clock,
                                                              logging::Logger& log) {
  const discipline::Settings s{cfg.MaxSlewRate, cfg.CorrTimeRatio, cfg.MinPoll};
  return cfg.Discipline == config::DisciplineAdaptive ? discipline::NewAdaptive(s, clock, log)
                                                      : discipline::NewClassic(s, clock, log);
}

std::unique_ptr<discipline::Clock> Engine::newDisciplineClock(Engine& e) {
  return std::make_unique<DisciplineClock>(e);
}

std::int64_t Engine::countUpdate(base::Duration offset) {
  std::lock_guard lock(mu_);
  lastOffset_ = offset;
  clockTrouble_.clear();  // what this update does to the clock decides anew
  return ++updates_;
}

discipline::StepOutcome Engine::stepIfDue(base::Duration offset, std::int64_t update) {
  using discipline::StepOutcome;
  const std::int64_t limit = cfg_->MakeStep.Limit;
  const double threshold = cfg_->MakeStep.Threshold;
  const auto thresholdNs = static_cast<std::int64_t>(threshold * kNanosPerSecond);
  // horolinctl makestep lifts the limit for the update after it, once;
  // so does a resume for the first update after it.
  const bool asked = takeStepRequest();
  const bool resumed = takeResumeStep();
  const bool inLimit = limit < 0 || update <= limit;
  if (!(thresholdNs < clock::absDuration(offset) && (asked || resumed || inLimit))) {
    return StepOutcome::NotDue;
  }
  // No clock running this build can rightly read earlier than its release.
  const base::Instant target = time_->Now().WallOnly() + offset;
  if (target.Before(stepFloor_)) {
    log_->Warnf("not stepping clock by %s: it would read %s, before this build's release date %s",
                formatDur(offset).c_str(), base::FormatRFC3339(base::ToUTC(target)).c_str(),
                base::FormatRFC3339(base::ToUTC(stepFloor_)).c_str());
    return StepOutcome::Refused;
  }
  if (target.After(kStepCeiling)) {
    log_->Warnf("not stepping clock by %s: it would read %s, more than 68 years after this build's release "
                "date %s",
                formatDur(offset).c_str(), base::FormatRFC3339(base::ToUTC(target)).c_str(),
                base::FormatRFC3339(base::ToUTC(kReleaseDate)).c_str());
    return StepOutcome::Refused;
  }
  if (asked) {
    log_->Warnf("stepping clock by %s (update %lld, asked by makestep, threshold %.3fs)",
                formatDur(offset).c_str(), static_cast<long long>(update), threshold);
  } else if (!inLimit) {
    log_->Warnf("stepping clock by %s (update %lld, after resume, threshold %.3fs)",
                formatDur(offset).c_str(), static_cast<long long>(update), threshold);
  } else {
    log_->Warnf("stepping clock by %s (update %lld, limit %lld, threshold %.3fs)",
                formatDur(offset).c_str(), static_cast<long long>(update),
                static_cast<long long>(limit), threshold);
  }
  if (auto st = clock_->Step(offset); !st) {
    log_->Errorf("step clock failed: %s", st.error().c_str());
    std::lock_guard lock(mu_);
    clockTrouble_ = "step clock failed: " + st.error().Message();
    return StepOutcome::Failed;  // not counted as a step
  }
  ++steps_;
  resumeWatch_.Stepped(offset);
  // Every sample so far was measured against the clock before the step,
  // and so is every reply still on its way.
  const base::Instant stepped = time_->Now();
  for (const auto& p : snapshotPeers()) p->ClearSamples(stepped);
  return StepOutcome::Stepped;
}

void Engine::requestRTCSync() {
  if (!cfg_->RTCSync) return;
  bool due = false;
  const base::Instant t = time_->Now();
  {
    std::lock_guard lock(mu_);
    if (lastRTCSync_.IsZero() || t - lastRTCSync_ > kRTCSyncEvery) {
      due = true;
      lastRTCSync_ = t;
    }
  }
  if (due) {
    if (auto st = clock_->SyncRTC(); !st) {
      log_->Debugf("rtcsync: %s", st.error().c_str());
    } else {
      log_->Debugf("rtcsync: hardware clock sync requested");
    }
  }
}

void Engine::setFrequencyLocked(double ppm) {
  clockAdjusted_ = true;
  lastWrite_ = RateWrite{false, ppm, 0};
  if (auto st = clock_->SetFrequencyPPM(ppm + leap_->RatePPM(time_->Now())); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
    clockTrouble_ = "set frequency failed: " + st.error().Message();
    return;
  }
  if (adjustmentCheckDueLocked()) checkAdjustmentLocked();
}

void Engine::setRateLocked(double ppm, double limitPPM) {
  clockAdjusted_ = true;
  lastWrite_ = RateWrite{true, ppm, limitPPM};
  if (auto st = clock_->SetRatePPM(ppm + leap_->RatePPM(time_->Now()), limitPPM); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
    clockTrouble_ = "set frequency failed: " + st.error().Message();
    return;
  }
  if (adjustmentCheckDueLocked()) checkAdjustmentLocked();
}

// Right after the first write, and then after a write once an hour: what
// is read back is what was just written.
bool Engine::adjustmentCheckDueLocked() {
  return !adjustmentChecked_ || time_->Now() - lastAdjustmentCheck_ >= kAdjustmentCheckEvery;
}

void Engine::checkAdjustmentLocked() {
  adjustmentChecked_ = true;
  lastAdjustmentCheck_ = time_->Now();
  auto held = clock_->AdjustmentHeld();
  if (!held) {
    log_->Debugf("read back time adjustment: %s", held.error().c_str());
    return;
  }
  if (!*held && !adjustmentIgnored_) {
    log_->Warnf("the system did not take the time adjustment: another program may own the clock; "
                "horolin cannot keep time here");
  } else if (*held && adjustmentIgnored_) {
    log_->Infof("the system takes the time adjustment again");
  }
  adjustmentIgnored_ = !*held;
}

void Engine::saveDriftOn16thUpdateLocked() {
  if ((updates_ & kDriftSaveMask) == 0) startDriftSaveLocked();
}

void Engine::adjustFrequency(base::Duration offset) {
  std::lock_guard lock(mu_);
  freqPPM_ = discipline::ClassicFrequency(freqPPM_, offset, cfg_->MaxSlewRate);
  setFrequencyLocked(freqPPM_);
  saveDriftOn16thUpdateLocked();
}

void Engine::logStatus(const std::vector<ntp::PeerSnapshot>& snapshots,
                       const std::vector<ntp::PeerSnapshot>& survivors,
                       const std::vector<ntp::Verdict>* verdicts) {
  std::int64_t updates = 0;
  double freq = 0;
  {
    std::lock_guard lock(mu_);
    updates = updates_;
    freq = freqPPM_;
  }
  // The table is written whole, in one write: nothing of another task
  // comes between its lines.
  std::vector<std::string> table;
  table.reserve(snapshots.size() + 1);
  // Said only where a discipline that judges its sources finds them split.
  const bool noMajority = verdicts != nullptr && std::find(verdicts->begin(), verdicts->end(),
                                                           ntp::Verdict::NoMajority) != verdicts->end();
  table.push_back(base::Sprintf("status: updates=%lld freq=%+.3fppm sources=%lld survivors=%lld%s",
                                static_cast<long long>(updates), freq,
                                static_cast<long long>(snapshots.size()),
                                static_cast<long long>(survivors.size()), noMajority ? " no majority" : ""));
  // A pending leap second, on a line of its own, only while there is one.
  if (const std::string leap = leapLine(leap_->Report(time_->Now())); !leap.empty()) table.push_back(" " + leap);
  // Authentication is shown once any source uses NTS or a key (in the
  // configuration, or among the peers a reload made); a table without such
  // a source reads as it always did.
  const bool anyNTS = std::any_of(cfg_->Sources.begin(), cfg_->Sources.end(),
                                  [](const config::Source& c) { return c.NTS || !c.KeyFile.empty(); }) ||
                      std::any_of(snapshots.begin(), snapshots.end(),
                                  [](const ntp::PeerSnapshot& s) { return s.NTS || s.KeyID != 0; });
  for (const auto& s : snapshots) {
    const bool selected = std::any_of(survivors.begin(), survivors.end(), [&](const auto& v) {
      return v.Address == s.Address && v.Name == s.Name;
    });
    const std::int64_t exp = std::clamp(s.Poll, kMinShownPoll, kMaxShownPoll);
    std::string auth;
    if (anyNTS) {
      auth = s.KeyID != 0 ? base::Sprintf(" auth=key id=%u type=%s", s.KeyID, s.KeyType.c_str())
             : !s.NTS     ? " auth=none"
                          : base::Sprintf(" auth=nts cookies=%lld ke=%s", static_cast<long long>(s.NTSCookies),
                                    s.NTSLastKE.IsZero() ? "never" : base::UTCText(s.NTSLastKE).c_str());
    }
    table.push_back(base::Sprintf(
        " %s %-24s %-24s stratum=%-2d reach=%02x offset=%-12s delay=%-12s jitter=%-12s poll=%llds%s",
        selected ? "*" : " ", s.Name.c_str(), s.Address.c_str(), static_cast<int>(s.Stratum),
        static_cast<unsigned>(s.Reach), formatDur(s.Offset).c_str(), formatDur(s.Delay).c_str(),
        formatDur(s.Jitter).c_str(), static_cast<long long>(std::int64_t{1} << exp), auth.c_str()));
  }
  log_->InfoLines(table);
}

void Engine::disciplineReport(discipline::Report& r) {
  // The discipline is touched only under tickMu_.
  std::lock_guard tick(tickMu_);
  discipline_->Fill(time_->Now(), r);
}

std::vector<std::string> Engine::tickSurvivors() {
  std::lock_guard tick(tickMu_);
  std::vector<std::string> out;
  for (const ntp::PeerSnapshot& s : tickLists_->survivors) out.push_back(s.Address);
  return out;
}

Engine::DisciplineState Engine::disciplineState() {
  std::lock_guard lock(mu_);
  return DisciplineState{updates_, lastOffset_, freqPPM_, lastRTCSync_};
}

}  // namespace horolin::engine
