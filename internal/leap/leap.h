// Leap seconds: when one is due, and what the clock does about it.
//
// A leap is pending during the last day before it: when, on the last day
// of June or December (UTC, by the local clock), more than half of the
// sources the tick selected, and at least two of them, announce the same
// insertion or deletion in their leap indicator; or, with a leap-seconds
// list (leapsecfile) that is valid and not expired, when the list holds
// one at the end of the day. The list, while it is good, has the last
// word; a single source never announces a leap alone.
//
// What the clock does (leapsecmode):
//  - step: when the clock reads the leap's midnight (for a deletion, one
//    second before it) it is stepped back by one second (forward for a
//    deletion) as one planned step that no makestep limit counts;
//  - smear: from noon before the leap to noon after it the clock runs
//    slower (faster for a deletion) by 1/86400, 11.574 ppm, a linear
//    smear: it never steps and it never runs further from the true rate;
//    the samples are read against smeared time, so that the discipline
//    keeps the clock on it. A leap learnt after noon is smeared from then
//    on at the same rate, for 24 hours;
//  - system: the system inserts the leap itself (Windows with its
//    leap-second support on): nothing is done to the clock.
// In every mode the samples whose exchange lies within a few seconds of
// the moment the sources' clocks jump are dropped, so that none moves the
// clock a second time.
//
// Times are the engine clock's wall readings, in nanoseconds since 1970
// (UTC without leap seconds, as every clock here counts). Keeper is used
// by the discipline tick and by the peers' exchanges at once: its calls
// take a lock of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/time.h"
#include "internal/leap/list.h"
#include "internal/logging/logging.h"

namespace horolin::leap {

enum class Mode { Step, Smear, System };
// "step", "smear", "system".
const char* ModeName(Mode m);

// 1/86400: the smear's rate, 11.574 ppm.
inline constexpr double kSmearRatePPM = 1e6 / 86400.0;
// How far from the sources' jump a sample's exchange is dropped.
inline constexpr base::Duration kAcrossLeap = 3 * base::Second;

// The survivors' leap indicators in one tick.
struct Vote {
  int inserts = 0;  // leap indicator 1
  int deletes = 0;  // leap indicator 2
  int total = 0;    // survivors
};

// The leap in hand, for the status and control channels.
struct Status {
  bool pending = false;       // from its announcement to its end (the smear's end)
  int sign = 0;               // +1: a second inserted, -1: deleted
  std::int64_t atUnix = 0;    // the midnight the leap ends at
  std::string from;           // "sources" or "leapsecfile"
  Mode mode = Mode::Step;
  bool smearing = false;      // the smear is under way
  double smearSeconds = 0;    // smeared time minus UTC now (0 outside the smear)
  double smearRatePPM = 0;    // the rate the smear adds now
};

class Keeper {
 public:
  // list: the leapsecfile's, when one was read; filePath names it in log lines.
  Keeper(Mode mode, std::optional<List> list, std::string filePath, logging::Logger& log);

  // Once a tick, after selection: enough says the survivors reach
  // minsources (a vote counts only then). Returns the planned step to make
  // now, 0 for none; the caller makes it and tells Stepped.
  base::Duration Tick(base::Instant now, const Vote& v, bool enough);
  // After the planned step: ok whether the clock took it.
  void Stepped(bool ok, const std::string& why);
  // The wall time of the next moment a tick must come for the leap (the
  // step, the smear's start and end, the end of the dropped samples); the
  // zero Instant for none.
  base::Instant NextWake(base::Instant now);
  // A sample whose exchange ran from t1 to t4 (local readings) with
  // offset: the offset to use (against smeared time while smearing), or
  // none when it lies across the leap.
  std::optional<base::Duration> Sample(base::Instant t1, base::Instant t4, base::Duration offset);
  // The rate the smear adds to the clock's frequency at now, ppm.
  double RatePPM(base::Instant now);
  // Whether the rate differs from the one last asked for: the frequency is
  // then to be written again. Notes the new rate.
  bool RateChanged(base::Instant now);
  Status Report(base::Instant now);
  // In system mode: whether a jump of the wall clock against the time
  // awake, found at now, is the system's own leap second (a step of the
  // leap's second, within 100 ms, near the leap's moment), not a resume.
  bool SystemStep(base::Instant now, base::Duration jump);

  // Smeared time minus UTC at the local (smeared) reading s of a smear
  // that starts at w0 (wall ns), for a leap of sign at midnight atUnix:
  // the correction that takes a sample's offset against UTC to one
  // against smeared time.
  static base::Duration SmearCorrection(std::int64_t s, std::int64_t w0, std::int64_t atUnix, int sign);

 private:
  struct Plan {
    std::int64_t atUnix = 0;   // midnight, UTC
    int sign = 0;
    std::string from;
    std::int64_t jumpNs = 0;   // local reading at which the sources' clocks jump
    std::int64_t w0 = 0;       // smear start (smear mode)
    std::int64_t endNs = 0;    // the plan is over from here on
    bool stepped = false;      // the step has been made (or tried)
    bool smearBegun = false;
  };
  std::int64_t leapSecondNs(const Plan& p) const;  // the continuous-time moment of the leap
  void arm(std::int64_t now, std::int64_t atUnix, int sign, std::string from, int votes, int total);
  void expireLocked(std::int64_t now);

  const Mode mode_;
  std::optional<List> list_;
  const std::string filePath_;
  logging::Logger& log_;
  std::mutex mu_;
  std::optional<Plan> plan_;
  std::int64_t lastDoneAt_ = 0;  // the midnight of the last leap handled
  bool listExpiredSaid_ = false;
  double lastRate_ = 0;
};

// The day that ends at the midnight after unixNanos (UTC) is the last of
// June or December: its midnight in Unix seconds, else none.
std::optional<std::int64_t> LeapMidnightToday(std::int64_t unixNanos);

}  // namespace horolin::leap
