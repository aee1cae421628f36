// A closed-loop simulation of the engine in virtual time.
//
// The world is simulated, the system is not: true time is a ManualClock; the
// local system clock is the clock package's VirtualClock (an initial offset,
// an intrinsic frequency error, optional random-walk wander) driven by the
// real WindowsAdjuster over the simulated time adjustment; the servers
// answer over a simulated Network seam with true time, path delay, jitter,
// asymmetry, outliers and loss, through a host stack with its own latency
// and, if the world says so, its stamps. The engine's own code does
// everything else: the exchange (pollOnce), the peers' filters, selection
// and the discipline.
//
// The driver is single-threaded and plays the engine's workers: every peer is
// checked when its worker would check it (a random start within 500 ms, then
// when the peer is due, and 100 ms after a poll), and the discipline ticks
// where the engine's workers would tick it: after each poll and at the
// moments the last tick planned, between exchanges or, with the host's
// interleave, also while one is on its way. Its figures are taken every
// second of the local clock. Hours of virtual time run in well under a
// second, and a run depends only on its scenario (seed included).
//
// Signs follow the engine: an error or offset is how far the local clock is
// behind true time; a clock error in ppm is positive when the clock is fast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"

namespace horolin::sim {

// Which legs of a path a setting acts on.
enum class Legs { Both, Out, Back };

struct Server {
  std::string address;              // a literal IPv4 address
  base::Duration clockError = 0;    // how far the server's clock is ahead of true time
  base::Duration delay = 0;         // round trip without jitter, turnaround excluded
  base::Duration asymmetry = 0;     // outbound minus return leg
  base::Duration jitter = 0;        // mean extra delay of each leg (exponential)
  double outlierChance = 0;         // per leg: an extra queueing delay
  base::Duration outlierDelay = 0;  // upper bound of that extra delay (uniform)
  base::Duration turnaround = 50 * base::Microsecond;
  int stratum = 2;
  base::Duration rootDelay = 10 * base::Millisecond;
  base::Duration rootDisp = 1 * base::Millisecond;
  base::Duration stopAt = -1;       // stops answering this long after the start; -1 never
  bool falseticker = false;         // must never survive selection
  // When positive, only while its clock is this far off true time or more.
  base::Duration falseBeyond = 0;
  double loss = 0;                  // chance that a leg loses its datagram
  base::Duration noise = 0;         // SD of the server's clock readings (normal), per reply
  base::Duration wander = 0;        // random walk of clockError, per sqrt(hour)
  // A free-running server clock: its own frequency error (positive fast),
  // and a random walk of it per sqrt(hour). Its time error is clockError
  // plus the integral of that frequency from the start.
  double ppm = 0;
  double freqWanderPPM = 0;
  // Mean extra delay (exponential) of the outbound leg only, and of the
  // return leg only, on top of jitter.
  base::Duration jitterOut = 0;
  base::Duration jitterBack = 0;
  // Congestion that comes and goes: episodes whose lengths are exponential
  // of mean congested, with exponential gaps of mean uncongested between
  // them (the first gap from the start), during which each leg of
  // congestionLegs gains an exponential delay of mean congestion. Off
  // while congestion is 0.
  base::Duration congestion = 0;
  base::Duration congested = 0;
  base::Duration uncongested = 0;
  Legs congestionLegs = Legs::Both;
};

// The settings a server takes from at after the start on: every one of
// server's, its address naming the server whose settings change.
struct ServerChange {
  base::Duration at = 0;
  Server server;
};

// Which stamps the host's network stack gives the engine's sockets.
enum class HostStamps {
  None,      // none: the engine reads its clock around send and receive
  Received,  // the arrival of each reply
  Both,      // the arrival of each reply and the departure of each request
};

// The host the engine runs on. The stack stamps a datagram on the wire:
// before the receive latency, after the transmit latency.
struct Host {
  base::Duration txDelay = 0;   // from the time read for a request to its departure
  base::Duration txJitter = 0;  // mean of an exponential part on top
  base::Duration rxDelay = 0;   // from a reply's arrival to the time read after the receive
  base::Duration rxJitter = 0;  // mean of an exponential part on top
  HostStamps stamps = HostStamps::None;
  // The discipline's ticks also fall while an exchange is on its way
  // (between T1 and T4), not only between exchanges.
  bool interleave = false;
};
// A host whose receive path takes 50 us + exponential 300 us, and whose
// transmit path takes 20 us + exponential 100 us.
Host BusyHost();

// A change of the local clock's frequency error by ppm, at after the start;
// with within, at a moment drawn for each seed from at to at + within, so
// that the seeds meet it anywhere between two polls.
struct FrequencyStep {
  base::Duration at = 0;
  double ppm = 0;
  base::Duration within = 0;
};

// The machine sleeps (or its virtual machine is paused): at after the
// start, for length of true time, no worker runs and the clock stands
// still; at resume the system sets it from its hardware clock, error
// behind true time, and the servers answer only network later. With event
// the system tells the engine that it resumed, as a power event does;
// without it the engine has to notice by itself.
struct Suspend {
  base::Duration at = 0;
  base::Duration length = 0;
  base::Duration error = 0;
  base::Duration network = 0;
  bool event = true;
};

// A leap second: the UTC midnight it ends at comes at after the start, and
// a second is inserted before it (+1) or deleted (-1). Until the leap the
// servers announce it, from the start of that day; then their clocks jump.
struct Leap {
  base::Duration at = 0;
  int sign = 0;
};

struct Scenario {
  std::string name;
  std::vector<Server> servers;
  // Later settings of the servers, each server's in the order of at.
  std::vector<ServerChange> serverChanges;
  base::Duration duration = 4 * base::Hour;
  base::Duration settle = 2 * base::Hour;  // statistics start after this
  base::Duration initialError = 0;         // local clock behind true time at start
  double clockPPM = 0;                      // intrinsic frequency error, positive fast
  double wanderPPM = 0;                     // random walk of clockPPM per sqrt(hour)
  std::optional<double> driftPPM;           // a drift file holding this value at start
  std::vector<FrequencyStep> frequencySteps;
  std::vector<Suspend> suspends;            // in time order
  double cyclePPM = 0;                      // amplitude of a sinusoid added to clockPPM
  base::Duration cyclePeriod = 0;           // its period, such as a day's temperature
  // When positive, a change of the clock's adjustment takes effect at the
  // next clock interrupt, every this long, as Windows applies it.
  base::Duration interruptPeriod = 0;
  Host host;
  bool iburst = true;
  std::int64_t minPoll = 6;
  std::int64_t maxPoll = 10;
  std::int64_t minSources = 1;
  std::uint64_t seed = 1;
  // The time-adjustment calls the simulated system offers: the legacy ones
  // (increment 156250) or the precise ones as well.
  clock::SimulatedAPI api = clock::SimulatedAPI::Legacy;
  // The engine's configuration, whose sources name the servers by address;
  // when empty, one is made from iburst, minPoll, maxPoll and minSources
  // with a server line for every server. Its drift file, if it names one,
  // is kept in a directory of the run's own.
  std::shared_ptr<const config::Config> config;
  // Where the engine's log goes; nowhere when empty.
  std::shared_ptr<base::Writer> log;
  // The discipline ticks once every second of the local clock and at no
  // other moment, as its worker did before it slept: what the classic
  // loop's sleeping worker must match.
  bool tickEverySecond = false;
  // The run starts that long before a midnight that ends a December.
  std::optional<Leap> leap;
};

struct Result {
  double rmsMs = 0;      // RMS of the true error after the settling period
  double meanMs = 0;     // mean of the true error after the settling period
  double maxMs = 0;      // largest |true error| after the settling period
  double convergeS = 0;  // time after which |true error| stays below 1 ms; -1 if it never does
  double freqErrPPM = 0; // final rate error of the clock with the learned correction
  double finalErrorMs = 0;
  std::int64_t steps = 0;
  std::int64_t slews = 0;
  std::int64_t updates = 0;
  double maxAbsFreqPPM = 0;      // largest |freqPPM| seen after any tick
  std::int64_t falsetickerSurvived = 0;  // ticks with a falseticker among enough survivors
  std::int64_t exchanges = 0;
  std::int64_t answered = 0;          // exchanges whose reply came back
  std::int64_t ticks = 0;
  std::int64_t ticksInExchanges = 0;  // ticks between an exchange's request and its reply
  // After the last suspend: from the network's return until the error
  // stayed below 1 ms (-1: it never did), and the steps from its resume on.
  bool suspended = false;
  double resumeConvergeS = 0;
  std::int64_t resumeSteps = 0;
  // Around the world's first frequency step, in true time: from the step
  // to the first reply that arrived after it (-1: no step, or no reply
  // after it); the drift until that reply, |step| times that time; the
  // largest |true error| from the step on; and from that reply until the
  // error came to stay below 1 ms (0: never at 1 ms or more after the
  // reply; -1: not below it at the end).
  double jumpSampleS = -1;
  double jumpDriftMs = 0;
  double jumpMaxMs = 0;
  double jumpSettleS = -1;
  // With a leap second, every error above is against UTC (leapsecmode
  // step) or smeared time (smear) instead of true time, and:
  bool leap = false;
  double leapMaxMs = 0;    // largest |error| within two hours of the leap, its second left out
  double smearMaxMs = 0;   // largest |error| against smeared time, from an hour before the smear to an hour after
  double maxRatePPM = 0;   // largest |rate| of the clock against true time over 60 s, in that span
  double rateExcessPPM = 0;  // largest |rate - the smear's rate| in that span
};

Result Run(const Scenario& s);

// The named scenarios of the horolin-sim tool, at full length.
std::vector<Scenario> StandardScenarios();

// "scenario=NAME rms_ms=... max_ms=... converge_s=... freq_err_ppm=... steps=... updates=...",
// and " leap_max_ms=... smear_max_ms=... max_rate_ppm=... rate_excess_ppm=..." with a leap second
std::string FormatResult(const std::string& name, const Result& r);
// " slews=... max_freq_ppm=... falseticker_ticks=... final_ms=... exchanges=... mean_ms=...",
// and after a suspend " resume_s=... resume_steps=...".
std::string FormatExtra(const Result& r);
// " jump_sample_s=... jump_drift_ms=... jump_max_ms=... jump_settle_s=..."
std::string FormatJump(const Result& r);

}  // namespace horolin::sim
