// The synchronisation engine: polls the sources, selects and combines them
// and disciplines the system clock until cancelled.
//
// Offsets follow the project's sign: how far the local clock is behind true
// time, positive when it must move forward. Every time read and wait goes
// through one clock source (Options::clock), so tests and simulations run
// the engine's own code in virtual time.
//
// Workers (one per peer, the discipline worker, the pool-refresh ticker) may
// outlive Run: each holds a shared reference to the engine, which holds the
// configuration, the logger and the peers, so all of them stay valid until
// the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/discipline/discipline.h"
#include "internal/engine/net.h"
#include "internal/engine/ntske.h"
#include "internal/engine/random.h"
#include "internal/engine/health.h"
#include "internal/engine/resume.h"
#include "internal/engine/status.h"
#include "internal/leap/leap.h"
#include "internal/logging/logging.h"

namespace horolin::config {
struct Config;
}
namespace horolin::clock {
class Adjuster;
}
namespace horolin::keys {
class Key;
}
namespace horolin::ntp {
class Peer;
struct PeerSnapshot;
}

namespace horolin::engine {

// The most peers polled at once, over all servers and pools: each costs a
// thread and a request per poll, and a few good sources are all selection
// needs. Sources beyond it are dropped at start, in file order, with a WARN
// naming them; a pool's maxsources above it counts as this many.
inline constexpr std::int64_t kMaxPeers = 256;

struct TickLists;

// What the engine talks to. Every field left empty gets the system's own:
// the build's system adjuster and the clock it drives (on Windows the real
// clock; elsewhere the simulated model, never the machine's clock), the
// system sockets and resolver, and an unpredictably seeded random source.
struct Options {
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<clock::Adjuster> adjuster;
  std::shared_ptr<Network> network;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<Random> random;
  // The NTS key exchange of nts sources; empty: TLS over the system's TCP.
  std::shared_ptr<KeyExchanger> keyExchanger;
  // A step never sets the clock before this; the zero Instant stands for
  // the build's release date (release.h).
  base::Instant stepFloor;
  // Whether the system makes leap seconds itself; empty: ask it
  // (leap::SystemInsertsLeaps).
  std::optional<bool> systemLeaps;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static base::Result<std::shared_ptr<Engine>> New(std::shared_ptr<const config::Config> cfg,
                                                   std::shared_ptr<logging::Logger> log);
  static base::Result<std::shared_ptr<Engine>> New(std::shared_ptr<const config::Config> cfg,
                                                   std::shared_ptr<logging::Logger> log,
                                                   Options opts);

  // Returns only after cancel has fired; never fails. Called once.
  base::Status Run(const base::Cancellation& cancel);

  // Every option filled in; use New.
  Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
         Options opts);
  ~Engine();

  // The steps below are the engine's own; they are public so that unit tests
  // and the closed-loop simulation can drive them one at a time.

  // A copy of the peer list (the peers themselves are shared).
  std::vector<std::shared_ptr<ntp::Peer>> snapshotPeers();
  // The body of one peer's worker: polls whenever the peer is due and
  // otherwise sleeps until it is, or until cancel fires.
  void peerLoop(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer);

  // Builds the initial peer list; fails only with "no peers resolved".
  base::Status resolveAndBuildPeers(const base::Cancellation& cancel);
  // Tops up every pool below its limit, replaces the members that have been
  // unreachable since the last refresh, and starts a worker per added peer.
  void refreshPools(const base::Cancellation& cancel);

  // Takes next as the source lines from now on: the peers of lines that
  // are gone (or changed) stop, lines that are new get peers as at the
  // start, and unchanged lines keep theirs with their samples. Other
  // directives stay as loaded (config::RestartNeeded names those that
  // differ). Fails, changing nothing, before Run has started the workers.
  struct Reloaded {
    std::int64_t added = 0, removed = 0, kept = 0;  // source lines
  };
  base::Result<Reloaded> ReloadSources(const std::vector<config::Source>& next);
  // The signal that stops the peer workers started after Run began (by a
  // reload); Run sets it before it starts the first ones.
  void setRunSignal(const base::Cancellation& cancel);
  // Address texts for a host text, IPv4 first, each family in random order.
  base::Result<std::vector<std::string>> resolveHost(const base::Cancellation& cancel,
                                                     const std::string& host);

  // What a poll on a peer's worker leaves to that worker's tick after it.
  struct PollDone {
    // When the exchange was over as the worker sees it: a reply's arrival.
    base::Instant ended;
    // The second of the classic loop's grid whose tick this worker took on
    // while it held the reply back (zero: none left to run).
    base::Instant heldFor;
  };
  // One client exchange with peer. Given done (a peer's worker, which
  // ticks after it), the classic loop's reply may wait in a socket that
  // stamps arrivals until the second of the grid it is acted on: the
  // worker then wakes once for both (holdReplyUntil).
  void pollOnce(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer,
                PollDone* done = nullptr);
  // For an nts peer: true when its session has keys and a cookie, after a
  // key exchange made now if one is due (none yet, no cookies left, a NAK,
  // the refresh interval passed). False when the exchange failed or waits
  // out its backoff: then no request may be sent (ntsclient.cpp).
  bool ntsReady(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer,
                NTSSession& session);
  // The session of an nts peer, made on first use; dropped with its worker.
  std::shared_ptr<NTSSession> ntsSession(ntp::Peer& peer);
  void dropNTSSession(const ntp::Peer& peer);
  // Keeps the session in ntsdumpdir, when there is one, unless the engine
  // has stopped.
  void saveNTSSession(const ntp::Peer& peer, const NTSSession& session);
  // Whether ntsdumpdir may be used: made or found private on first use,
  // refused with a warning otherwise, and then never read or written.
  bool dumpDirUsable();
  // The session an earlier run kept for this peer, if its file is one this
  // service wrote and its NTP server one the key exchange could name.
  void restoreNTSSession(const base::Cancellation& cancel, ntp::Peer& peer, NTSSession& session);
  // A line of a worker at WARN (warn) or INFO; once the engine has stopped
  // at DEBUG, so that none comes after "engine stopped".
  void workerLine(bool warn, const std::string& line);

  // Discipline and drift file. A tick runs after every poll (on the peer's
  // worker) and whenever the discipline worker wakes: at nextTickDue().
  // taker: the peer whose worker ticks. A tick it plans before the
  // discipline worker would wake, and before that peer's next poll, is then
  // that worker's to run (takenTick), instead of a wake of the discipline
  // worker only to sleep again on the new plan.
  void disciplineTick(ntp::Peer* taker = nullptr);
  // The tick that follows a poll or a pool refresh, from the worker that
  // made it (tickAfterWork): at once, or under the classic loop at the
  // next second of its grid (tickGridAt), when the loop acted on a
  // one-second tick. A reply whose round is not over (another source
  // polls within the second) is left to the tick after that poll, so that
  // one update takes the round's replies together, as one tick in that
  // second did. requestTickAfterWork says when the calling worker must
  // run it: now or later; the zero Instant when another worker will.
  // taker: as for disciplineTick, the peer whose worker this is. done: what
  // the poll left; a second it held the reply for is ticked at once.
  void tickAfterWork(const base::Cancellation& cancel, ntp::Peer* taker = nullptr,
                     const PollDone& done = PollDone{});
  // The second of the grid at which a reply to a request sent at sent is
  // read and acted on, and this worker's tick on it claimed; zero when the
  // reply is read as it comes: under the adaptive discipline, before the
  // stack's arrival stamps have been seen, or when another worker ticks on
  // that second anyway.
  base::Instant holdReplyUntil(base::Instant sent);
  // The held second has come without the reply: its tick runs now.
  void tickHeldSecond(base::Instant at, ntp::Peer* taker);
  base::Instant requestTickAfterWork(base::Instant now);
  // The wait for a second that requestTickAfterWork gave is over: a reply
  // after this asks for its own.
  void gridWaitOver(base::Instant at);
  // When the latest tick began: a tick planned for t is served by one
  // begun at t or later, as one tick a second served every reply before it.
  base::Instant lastTickBegan();
  // The first second of the classic loop's grid (whole seconds from the
  // engine's start, monotonic) at or after t, and whether ticks keep to it.
  base::Instant tickGridAt(base::Instant t) const;
  bool ticksOnGrid() const { return tickOnGrid_; }
  // When the worker of peer is to tick (zero: it has no tick to run).
  base::Instant takenTick(const ntp::Peer& peer);
  // As the worker of peer ends: a tick it took on goes back to the
  // discipline worker.
  void dropTakenTick(const ntp::Peer& peer);
  // The discipline worker going to sleep: until nextTickDue() as it stands,
  // unless wake fires first (a tick elsewhere that needs it sooner).
  struct WorkerSleep {
    base::Instant until;
    base::Cancellation wake;
  };
  WorkerSleep workerSleeps();
  // The discipline worker awake again.
  void workerAwake();
  // When the next tick is due though no poll comes: the next half minute
  // (status table), the adjuster's next write (a slew that ends, the
  // rounding of a frequency), the discipline's own wake, the hourly drift
  // save.
  base::Instant nextTickDue();
  // The body of the discipline worker: sleeps until nextTickDue() or until
  // a tick elsewhere moves it earlier, then ticks.
  void disciplineLoop(const base::Cancellation& cancel);
  // One update of the frequency loop with the combined offset.
  void adjustFrequency(base::Duration offset);
  // The status table of every source; "*" marks the survivors. With the
  // tick's verdicts, a selection without majority says so in its first line.
  void logStatus(const std::vector<ntp::PeerSnapshot>& snapshots,
                 const std::vector<ntp::PeerSnapshot>& survivors,
                 const std::vector<ntp::Verdict>* verdicts = nullptr);
  void loadDrift();
  // Writes the drift file with the frequency of now; the last save (Run's,
  // at the stop) is final: a periodic save that runs after it writes
  // nothing.
  void saveDrift(bool last = false);
  // Starts a save when the frequency differs from what was last saved (or
  // loaded) and an hour has passed since the last save began: at long polls
  // the 16th update can be many hours away. Called every tick.
  void saveDriftIfDue();
  // When saveDriftIfDue would start a save if the frequency stays as it is;
  // the zero Instant for never.
  base::Instant driftSaveDue();
  // Rewrites the status and metrics files when this tick made a clock
  // update or wrote the status table (status.cpp).
  void publishStatus(const std::vector<ntp::PeerSnapshot>& snapshots,
                     const std::vector<ntp::PeerSnapshot>& survivors,
                     const std::vector<ntp::Verdict>& verdicts);
  // Rewrites both files once more, saying the engine no longer runs; Run
  // calls it on its way out, after the last tick.
  void publishStopped();
  // Writes both files at once as the engine starts, so that they say it
  // runs (and which process it is) before the first update.
  void publishStarted();

  // The leap second in hand (leap.cpp); from any thread.
  leap::Status LeapStatus();
  // A copy of the discipline's state, for tests and the simulation.
  struct DisciplineState {
    std::int64_t updates = 0;
    base::Duration lastOffset = 0;
    double freqPPM = 0;
    base::Instant lastRTCSync;
  };
  DisciplineState disciplineState();
  // The addresses of the last tick's survivors, for the simulation.
  std::vector<std::string> tickSurvivors();
  // The discipline's report now (discipline::Report); from any thread.
  void disciplineReport(discipline::Report& r);

  // The control channel's view of the engine. After KeepReports (called
  // before Run) every tick leaves its status report behind, gathered from
  // the same snapshots as the status file; LatestReport hands out the last
  // one as it reads now (ageReport; nothing before the first tick) and
  // never waits for a tick.
  void KeepReports() { keepReports_ = true; }
  std::optional<StatusReport> LatestReport();
  // Polls every source now and a few times more; the number of sources.
  std::size_t Burst();
  // How many bursts there have been (horolinctl's, a resume's): each ended
  // every peer worker's sleep.
  std::int64_t Bursts();
  // Asks the next update (within a minute) to step the clock if its offset
  // is over the makestep threshold, whatever the step limit, and polls
  // every source now so that the update comes soon. The report of the
  // latest tick, to tell the step by; nothing before the first tick.
  std::optional<StatusReport> RequestStep();
  // makestep's threshold, in seconds.
  double MakeStepThreshold() const;
  // The configuration the engine was made with (a reload changes only the
  // source lines, which ReloadSources keeps apart).
  const config::Config& LoadedConfig() const { return *cfg_; }

  // Sleep, resume and network changes (resume.h); from any thread. The
  // system resumed from sleep (how: what told so, for the log line).
  void Resumed(const std::string& how);
  // The system's network changed: an interface or an address came or went.
  void NetworkChanged();
  // The resumes dealt with so far: told, found by the tick, or a network
  // that came back.
  std::int64_t Resumes();

  // Workers started by this engine that have not ended yet.
  int ActiveWorkers() const { return activeWorkers_.load(); }
  // Ends a slew in force, leaving the clock at the frequency correction, and
  // lets no later tick act on the clock, no worker write a file or log above
  // DEBUG. Run calls it on its way out.
  void holdFrequency();

 private:
  // What the disciplines may do to the clock, through the helpers below
  // (tick.cpp).
  class DisciplineClock;
  static std::unique_ptr<discipline::Clock> newDisciplineClock(Engine& e);
  static std::unique_ptr<discipline::Discipline> newDiscipline(const config::Config& cfg,
                                                               discipline::Clock& clock,
                                                               logging::Logger& log);

  // Counts one update with its combined offset; returns its number.
  std::int64_t countUpdate(base::Duration offset);
  // The step rule (makestep threshold and limit) for update number update:
  // when due, logs the step, steps the clock and, if that worked, empties
  // every peer's sample window. A step to before the release date is refused.
  discipline::StepOutcome stepIfDue(base::Duration offset, std::int64_t update);
  // A resume at now, unless one was dealt with within kResumeMerge (since:
  // how long ago): the step it allows, the restart of the discipline at
  // the next tick, the wait for an answer. Logs nothing.
  bool beginResume(base::Instant now, base::Duration* since);
  // Drops every sample and polls every source (after beginResume).
  void afterResumeBegan(base::Instant now);
  // Early in each tick (tickMu_ held): the watch's reading, the restart of
  // the discipline after a resume, the bursts until the network answers.
  void resumeTick(base::Instant now);
  // Takes the step a resume allows, if it is still there (stepIfDue).
  bool takeResumeStep();
  // A hardware-clock sync, when rtcsync is set and 660 s have passed.
  void requestRTCSync();
  // Writes a frequency correction (with mu_ held): the clock has been adjusted.
  void setFrequencyLocked(double ppm);
  // The same for a rate within ±limitPPM, which may exceed 500 (Adjuster::SetRatePPM).
  void setRateLocked(double ppm, double limitPPM);
  // Starts a drift save on every 16th update (with mu_ held).
  void saveDriftOn16thUpdateLocked();

  // Runs fn on a worker of its own that keeps the engine alive.
  void startWorker(std::function<void(Engine&)> fn);
  // The worker observes a stop signal of its own, fired with cancel or when
  // the peer is dropped (retirePeer).
  void startPeerWorker(const base::Cancellation& cancel, std::shared_ptr<ntp::Peer> peer);
  // Calls fn every period until cancel fires; the first call one period
  // after the start, at most one pending call, late calls dropped.
  void tickerLoop(const base::Cancellation& cancel, base::Duration period,
                  const std::function<void()>& fn);

  const std::shared_ptr<const config::Config> cfg_;
  const std::shared_ptr<logging::Logger> log_;
  const std::shared_ptr<clock::Adjuster> clock_;
  const std::shared_ptr<base::Clock> time_;
  const std::shared_ptr<Network> net_;
  const std::shared_ptr<Resolver> resolver_;
  const std::shared_ptr<Random> random_;
  const std::shared_ptr<KeyExchanger> ke_;
  const base::Instant stepFloor_;

  std::mutex mu_;  // guards the fields below up to driftFile_
  std::vector<std::shared_ptr<ntp::Peer>> peers_;
  std::int64_t updates_ = 0;
  base::Duration lastOffset_ = 0;
  double freqPPM_ = 0;
  const std::string driftFile_;
  base::Instant lastRTCSync_;

  // Held by a tick throughout, so that none acts after holdFrequency.
  std::mutex tickMu_;
  bool stopped_ = false;         // under tickMu_
  bool clockAdjusted_ = false;   // under mu_: the frequency has been written
  // Under mu_: why a clock action of the latest update (or since) failed,
  // as its log line says it; empty while they worked. The status is not
  // synchronised while it is set.
  std::string clockTrouble_;
  // Under mu_: the last read-back of the time adjustment found that the
  // system had not taken it. While set the status is not synchronised, and
  // no frequency is learned or saved: the clock it would be learned from
  // does not move as written.
  bool adjustmentIgnored_ = false;
  bool adjustmentChecked_ = false;  // read back at least once
  base::Instant lastAdjustmentCheck_;
  // Reads the adjustment back (mu_ held), and says at WARN when the system
  // has stopped taking it, at INFO when it takes it again.
  void checkAdjustmentLocked();
  bool adjustmentCheckDueLocked();
  // Builds and writes the report of snapshots and survivors; running false
  // for the last one. Under tickMu_.
  // verdicts: the tick's, of every snapshot; none when empty.
  void publishReport(const std::vector<ntp::PeerSnapshot>& snapshots,
                     const std::vector<ntp::PeerSnapshot>& survivors, bool running,
                     bool force = false, const std::vector<ntp::Verdict>& verdicts = {});

  // Under tickMu_. The last tick had fewer survivors than MinSources; the
  // second (Unix) of the last status table.
  bool tooFewSurvivors_ = false;
  std::int64_t lastStatusSecond_ = INT64_MIN;

  // Sets nextTick_ from now, at the end of a tick that began at began (on
  // taker's worker, if any).
  void scheduleNextTick(base::Instant began, base::Instant now, ntp::Peer* taker);
  // The classic loop's ticks fall on whole seconds from here on
  // (tickGridAt), as its one-second tick did: it acts on a sample at the
  // first of them after the reply, with the rounding and slews maintained
  // on them too. The adaptive discipline ticks whenever there is work.
  const bool tickOnGrid_;
  const base::Instant tickGridOrigin_;
  // The discipline worker's schedule. Fired to wake the worker early.
  std::mutex wakeMu_;
  base::Cancellation wake_;   // under wakeMu_; replaced once fired
  base::Instant nextTick_;    // under wakeMu_
  base::Instant workerUntil_; // under wakeMu_: the worker sleeps until then (zero: awake)
  // Under wakeMu_: a tick after a poll left to another worker, needed by
  // pendingBy_ (zero: none) and served by any tick begun at or after
  // pendingSince_.
  base::Instant pendingSince_;
  base::Instant pendingBy_;
  // Under wakeMu_: the second of the grid a poll's worker waits for to
  // tick (zero: none).
  base::Instant gridWaitAt_;
  // Leaves a tick to another worker (wakeMu_ held).
  void addPendingLocked(base::Instant since, base::Instant by);
  // Whether a peer is due to poll after now and no later than until.
  bool pollDueWithin(base::Instant now, base::Instant until);
  base::Instant lastTickBegan_;  // under wakeMu_
  const ntp::Peer* tickTaker_ = nullptr;  // under wakeMu_: whose worker ticks at nextTick_ instead

  // Under mu_: when the last periodic save began (the start before any),
  // and the text it wrote or the drift file held at start.
  base::Instant lastDriftSave_;
  std::string savedDrift_;
  // Starts saveDrift on a task of its own; under mu_.
  void startDriftSaveLocked();

  // Serialises drift saves (the periodic task and the final one), so the
  // file always ends up holding the latest complete value.
  std::mutex driftSaveMu_;
  // The last save's failure, empty after a save that worked; guarded by
  // driftSaveMu_. A new failure also goes to the trouble hook.
  std::string driftSaveError_;
  bool driftFinal_ = false;  // under driftSaveMu_: the last save was made
  // Set by loadDrift, before any worker, when the drift file exists but
  // cannot be read: it is then never written.
  bool driftKept_ = false;

  // Pool members found unreachable (reach 0) at the last refresh, or since
  // their creation, with their last reply and poll then. Touched only by
  // resolveAndBuildPeers and refreshPools, which never run at once.
  struct UnreachableMark {
    base::Instant lastRecv;
    base::Instant lastPoll;
  };
  std::map<const ntp::Peer*, UnreachableMark> unreachable_;
  // How many peers each configured source may have (a server 1, a pool its
  // maxsources), within kMaxPeers in all; 0 for a source dropped by that
  // bound. Set by resolveAndBuildPeers, read by refreshPools.
  std::vector<std::int64_t> sourceLimits_;
  // The source lines in force: the configuration's until a reload. Held,
  // with sourceLimits_ and unreachable_, by resolveAndBuildPeers,
  // refreshPools and ReloadSources for their whole run, one at a time.
  std::mutex sourcesMu_;
  std::vector<config::Source> sources_;
  // What starts a peer worker after Run: its cancellation. Guarded by mu_.
  std::optional<base::Cancellation> runCancel_;
  // The key of every keyed line of sources_, in its place (null: none); a
  // line whose key file cannot be used gets limit 0 instead. Read from the
  // files at the start and again by a reload; used as sourceLimits_ is.
  std::vector<std::shared_ptr<const keys::Key>> sourceKeys_;
  // The keys of lines, read from their files; a line whose file cannot be
  // used is told at WARN and gets limit 0 in limits.
  std::vector<std::shared_ptr<const keys::Key>> loadKeys(const std::vector<config::Source>& lines,
                                                         std::vector<std::int64_t>& limits);
  // Takes the dropped peers out of the list, stopping their workers, and
  // puts the added ones in, each with a worker of its own.
  void swapPeers(const base::Cancellation& cancel, const std::vector<std::shared_ptr<ntp::Peer>>& dropped,
                 const std::vector<std::shared_ptr<ntp::Peer>>& added);
  // True for a marked member that has been polled since its mark and has
  // not answered since.
  bool unreachableSinceMark(ntp::Peer& peer);

  // The stop signal of every running peer worker, by peer. Guarded by mu_.
  std::map<const ntp::Peer*, base::Cancellation> peerStops_;
  // What ends the current sleep of each peer worker early (Burst). Guarded by mu_.
  std::map<const ntp::Peer*, base::Cancellation> peerWakes_;

  std::atomic<bool> keepReports_{false};
  // A reply has come with the stack's arrival stamp, and no held one
  // without it since: replies may wait in their sockets (holdReplyUntil).
  std::atomic<bool> arrivalStampsSeen_{false};
  // Under tickMu_: the clock's wall reading against the time awake.
  ResumeWatch resumeWatch_;
  // Under mu_: when the last resume was dealt with (zero: none), when the
  // one whose sources have not answered yet began (zero: none waits), the
  // step it allows the next update, the restart of the discipline that the
  // next tick makes, and the resumes so far.
  base::Instant lastResume_;
  base::Instant resumeWaits_;
  bool resumeStep_ = false;
  bool resumeRestart_ = false;
  std::int64_t resumes_ = 0;
  std::int64_t bursts_ = 0;  // under mu_
  // Under mu_: when RequestStep last asked for a step; zero when none is asked.
  base::Instant stepRequested_;
  // Takes the request, if one is pending and fresh (stepIfDue).
  bool takeStepRequest();
  std::shared_ptr<const StatusReport> latestReport_;  // under mu_
  // The discipline's report as publishStatus last asked for it; under tickMu_.
  const std::unique_ptr<discipline::Report> publishedDiscipline_ = std::make_unique<discipline::Report>();

  std::atomic<int> activeWorkers_{0};

  // The NTS session of every nts peer with a worker; each is used only by
  // its peer's worker, the map itself under ntsMu_.
  std::mutex ntsMu_;
  std::map<const ntp::Peer*, std::shared_ptr<NTSSession>> ntsSessions_;
  std::optional<bool> dumpDirUsable_;  // under ntsMu_; unset until checked

  // The status and metrics files; touched only by the discipline worker.
  StatusFile statusFile_{"statusfile", {}};
  StatusFile metricsFile_{"metricsfile", {}};
  std::int64_t steps_ = 0;             // clock steps made
  std::int64_t publishedUpdates_ = 0;  // updates when the files were last written
  const base::ProcessIdentity process_ = base::CurrentProcess();
  HealthWatch health_;  // guarded by tickMu_, as the report it reads
  base::Instant lastUpdate_;           // wall time of the latest update seen

  // The clock as the discipline sees it, and the discipline the
  // configuration chose; the discipline is used only under tickMu_.
  const std::unique_ptr<discipline::Clock> disciplineClock_;
  const std::unique_ptr<discipline::Discipline> discipline_;
  // The tick's lists, under tickMu_ (tick.h).
  const std::unique_ptr<TickLists> tickLists_;
  // Leap seconds (leap.cpp): when one comes and what the clock does about
  // it. The tick asks it first, the exchanges about each sample, and every
  // write of a frequency or rate adds the smear's rate.
  const std::unique_ptr<leap::Keeper> leap_;
  static std::unique_ptr<leap::Keeper> newLeapKeeper(const config::Config& cfg, logging::Logger& log,
                                                     std::optional<bool> systemLeaps);
  // The leap's part of a tick: the survivors' vote, the planned step, the
  // smear's rate (under tickMu_).
  void leapTick(base::Instant now, const std::vector<ntp::PeerSnapshot>& survivors, bool enough);
  // The next moment the leap needs a tick, on the clock's monotonic
  // reading; zero for none.
  base::Instant leapWake(base::Instant now);
  // Under mu_: the last frequency or rate written without the smear, so
  // that a change of the smear's rate writes it again.
  struct RateWrite {
    bool rate = false;  // SetRatePPM, else SetFrequencyPPM
    double ppm = 0;
    double limitPPM = 0;
  };
  RateWrite lastWrite_;
};

// How long a peer's worker sleeps at now before it looks at the peer again:
// until the peer's NextPoll, but not before earliest (the floor after a poll;
// zero for none). A peer that is not due although its NextPoll has passed
// (one that has been told to stop) is looked at again after a long wait.
base::Duration peerWait(ntp::Peer& peer, base::Instant now, base::Instant earliest);

// The per-source value when it is greater than 0, else the global one.
std::int64_t pickInt(std::int64_t perSource, std::int64_t global);

// A measured Duration for log lines: a sign and three decimals in s, ms or us.
inline std::string formatDur(base::Duration d) { return discipline::FormatDur(d); }

}  // namespace horolin::engine
