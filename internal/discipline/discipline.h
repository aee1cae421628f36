// The clock disciplines: what the selection of each tick does to the clock.
// The engine reads and selects the peers and hands the result to its
// Discipline, chosen by the configuration's `discipline` directive:
//  - classic: the fixed-gain loop on the combined best samples (classic.cpp);
//  - adaptive: a regression over each source's recent samples
//    (adaptive_discipline.cpp, with its arithmetic in adaptive.h and
//    regression.h).
// A discipline acts on the clock only through the Clock below, which the
// engine implements: the step rule, the update count, the frequency and
// rate writes, the drift saves and the hardware-clock requests stay the
// engine's, shared by both. A discipline is called by one thread at a time
// (the engine holds its tick lock around Tick and Fill) and needs no lock of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::discipline {

// What the step rule did with an update's offset.
enum class StepOutcome { NotDue, Stepped, Refused, Failed };

// The clock as a discipline may act on it. Offsets follow the project's
// sign (positive: the clock must move forward), frequencies are in ppm
// (positive: the clock must run faster).
class Clock {
 public:
  virtual ~Clock() = default;
  // The time now, from the clock the corrections act on.
  virtual base::Instant Now() = 0;
  // The frequency correction the engine holds: the drift file's value
  // until a discipline sets one.
  virtual double FrequencyPPM() = 0;
  // Writes a frequency correction and holds it as the frequency.
  virtual void SetFrequencyPPM(double ppm) = 0;
  // Holds ppm as the frequency (status, drift file, the rate kept when the
  // engine stops) without writing it: the rate set with it carries it.
  virtual void HoldFrequencyPPM(double ppm) = 0;
  // Writes a total rate within ±limitPPM, which may exceed 500.
  virtual void SetRatePPM(double ppm, double limitPPM) = 0;
  // Starts a slew of offset at no more than maxRatePPM on top of the
  // frequency.
  virtual base::Status Slew(base::Duration offset, double maxRatePPM) = 0;
  // Counts one update with its combined offset; returns its number (1 on).
  virtual std::int64_t CountUpdate(base::Duration offset) = 0;
  // The step rule for update number update: when due, logs the step, steps
  // the clock and, if that worked, empties every peer's sample window.
  virtual StepOutcome StepIfDue(base::Duration offset, std::int64_t update) = 0;
  // Starts a drift save when the update just counted is a 16th one.
  virtual void SaveDriftOnUpdate() = 0;
  // A hardware-clock sync when it is configured and due.
  virtual void RequestRTCSync() = 0;
  // The discipline moved peer's next poll earlier (its NextPoll, under its
  // lock): the worker that sleeps until the old one wakes and reads it.
  virtual void PollMovedEarlier(ntp::Peer& peer) = 0;
};

// The configuration a discipline reads.
struct Settings {
  double maxSlewRate = 500;  // ppm: maxslewrate
  double corrTimeRatio = 1;  // corrtimeratio
  std::int64_t minPoll = 6;  // the global minpoll exponent
};

// One tick's selection.
struct Input {
  base::Instant now;  // when the tick began
  const std::vector<std::shared_ptr<ntp::Peer>>& peers;  // snapshots[i] is of peers[i]
  const std::vector<ntp::PeerSnapshot>& snapshots;
  const std::vector<ntp::PeerSnapshot>& survivors;
  bool enough;  // survivors reach minsources: an update may be made
};

// What a tick selects from.
struct SelectionInput {
  const std::vector<std::shared_ptr<ntp::Peer>>& peers;  // snapshots[i] is of peers[i]
  const std::vector<ntp::PeerSnapshot>& snapshots;
  std::int64_t minSources;
  base::Duration maxDistance;
};

// One source as its discipline sees it. The classic loop fills the filter's
// figures (offset, delay, jitter of the best sample, samples in the
// window); the adaptive one its regression's.
struct SourceReport {
  std::string name;
  std::string address;
  int samples = 0;         // in the window or the fit
  int runs = 0;            // sign runs of the fit's residuals (adaptive)
  double spanSeconds = 0;  // from the oldest sample used to the newest
  double offset = 0;       // s, the estimate now
  double offsetSD = 0;     // s, its standard deviation (adaptive)
  double delay = 0;        // s, round trip of the newest (best) sample
  double jitter = 0;       // s (classic)
  double freqPPM = 0;      // the correction the source calls for (adaptive)
  double skewPPM = 0;      // its standard error (adaptive)
};

// What a discipline reports of itself, for the status and control
// channels. Fill writes every field it knows and leaves the others at zero;
// the known* flags say which of the optional ones hold figures.
struct Report {
  std::int64_t updates = 0;    // made by this discipline
  base::Instant lastUpdate;    // zero before the first
  double offsetNow = 0;        // s, the estimate of the offset at the moment asked
  double lastOffset = 0;       // s, the offset the last update used
  double rmsOffset = 0;        // s, root mean square of the updates' offsets (weight 1/8 each)
  double freqPPM = 0;          // the frequency correction in force
  double residualFreqPPM = 0;  // what the latest estimate says is still wrong in it
  double skewPPM = 0;          // standard error of freqPPM
  double updateInterval = 0;   // s, between the last two updates
  bool knownOffsetNow = false; // offsetNow holds an estimate (adaptive)
  bool knownSkew = false;      // skewPPM and residualFreqPPM hold figures (adaptive)
  std::vector<SourceReport> sources;
};

class Discipline {
 public:
  virtual ~Discipline() = default;
  // Once a tick, after selection: after every poll and at the wakes the
  // engine plans, NextWake among them.
  virtual void Tick(const Input& in) = 0;
  // Once a tick, before Tick: the survivors the tick acts on (indices into
  // the snapshots, ordered, the reference first) and every snapshot's
  // verdict. By default the selection of internal/ntp/selection.h on the
  // snapshots as they are; the adaptive discipline judges its records.
  virtual void Select(const SelectionInput& in, ntp::SelectionScratch& scratch,
                      std::vector<std::size_t>& survivors, std::vector<ntp::Verdict>& verdicts) {
    ntp::SelectSurvivors(in.snapshots, in.minSources, in.maxDistance, scratch, survivors, &verdicts);
  }
  // When the discipline must tick again though nothing new is measured;
  // the zero Instant for never.
  virtual base::Instant NextWake() const { return base::Instant(); }
  // The machine slept, or the clock was set behind the engine's back:
  // nothing measured before now is to be used, and a correction in
  // progress ends (the engine has ended a slew of the clock's already).
  // The frequency correction stays.
  virtual void Restart(base::Instant now) { (void)now; }
  // The report at now (not before the last tick); r's vectors keep their
  // storage.
  virtual void Fill(base::Instant now, Report& r) const = 0;
};

std::unique_ptr<Discipline> NewClassic(const Settings& s, Clock& clock, logging::Logger& log);
std::unique_ptr<Discipline> NewAdaptive(const Settings& s, Clock& clock, logging::Logger& log);

// The classic loop's frequency after an update with offset: a tenth of the
// offset over 64 s, at most 5 ppm per update, within ±maxSlewRate (500
// when it is not positive).
double ClassicFrequency(double currentPPM, base::Duration offset, double maxSlewRate);

// A measured Duration for log lines: a sign and three decimals in s, ms or us.
std::string FormatDur(base::Duration d);

}  // namespace horolin::discipline
