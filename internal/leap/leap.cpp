/*
 * Decides when a leap second is due and tells the clock discipline how to get across it. Tick
 * drives everything: it ends a finished plan, arms or cancels one from the list or the sources'
 * votes, and then acts on it as the mode asks. The other calls only read that plan, to correct or
 * drop samples, give the smear's rate and name the next wake-up. Plan and flags are shared under
 * one mutex that is not recursive, so no method may call another locking one while holding it.
 */
#include "internal/leap/leap.h"

#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/time.h"

namespace horolin::leap {

namespace {

constexpr std::int64_t kNanos = base::Second;
constexpr std::int64_t kDay = 86400 * kNanos;
constexpr std::int64_t kHalfDay = kDay / 2;
// A plan from the sources holds from this long before their jump on, when
// they stop announcing it: at the leap itself they do.
constexpr std::int64_t kHoldBeforeJump = 10 * base::Minute;
constexpr double kSmearFraction = 1.0 / 86400.0;

// Rounds toward minus infinity where C++ division rounds toward zero, so an instant before 1970
// falls in its own day: -1 over a day gives -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// "2027-07-01T00:00:00Z"
std::string utcSecond(std::int64_t unixNanos) {
  return base::FormatRFC3339(base::ToUTC(base::Instant::FromUnixNanos(unixNanos)));
}

const char* kindName(int sign) { return sign > 0 ? "insertion" : "deletion"; }

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Step: return "step";
    case Mode::Smear: return "smear";
    case Mode::System: return "system";
  }
  return "step";
}

// Any moment of 2016-12-31 gives 1483228800, the midnight that starts 2017; a moment of the day
// after gives nothing.
std::optional<std::int64_t> LeapMidnightToday(std::int64_t unixNanos) {
  const std::int64_t day = floorDiv(unixNanos, kDay);
  const base::CivilTime c = base::ToUTC(base::Instant::FromUnixNanos(day * kDay));
  if ((c.month == 6 && c.day == 30) || (c.month == 12 && c.day == 31)) return (day + 1) * 86400;
  return std::nullopt;
}

Keeper::Keeper(Mode mode, std::optional<List> list, std::string filePath, logging::Logger& log)
    : mode_(mode), list_(std::move(list)), filePath_(std::move(filePath)), log_(log) {}

std::int64_t Keeper::leapSecondNs(const Plan& p) const {
  // An inserted second follows 23:59:59; a deleted one is 23:59:59.
  return p.atUnix * kNanos - (p.sign < 0 ? kNanos : 0);
}

base::Duration Keeper::SmearCorrection(std::int64_t s, std::int64_t w0, std::int64_t atUnix, int sign) {
  // With an insertion smeared from noon, six true hours in the clock lags by 0.25 s and the result
  // is -0.25 s. After eighteen hours it lags by 0.75 s, but UTC has gone back a second, so the
  // result is +0.25 s. At the end both cancel out.
  if (s <= w0) return 0;
  // The smeared clock reads w0 + (t - w0)(1 - sign/86400) at the
  // continuous time t, which runs with UTC before the leap.
  const double elapsed = static_cast<double>(s - w0) / (1.0 - sign * kSmearFraction);
  if (elapsed >= static_cast<double>(kDay)) return 0;
  const double smeared = sign * kSmearFraction * elapsed;  // UTC before the leap minus smeared time
  const std::int64_t leapAt = atUnix * kNanos - (sign < 0 ? kNanos : 0);
  const double t = static_cast<double>(w0) + elapsed;
  const double jumped = t >= static_cast<double>(leapAt) ? sign * static_cast<double>(kNanos) : 0;
  return static_cast<base::Duration>(std::llround(jumped - smeared));
}

void Keeper::arm(std::int64_t now, std::int64_t atUnix, int sign, std::string from, int votes, int total) {
  Plan p;
  p.atUnix = atUnix;
  p.sign = sign;
  p.from = std::move(from);
  const std::int64_t leapAt = leapSecondNs(p);
  if (mode_ == Mode::Smear) {
    // Noon before the leap, or now when the leap is learnt later; a late smear keeps the rate and
    // ends later instead.
    p.w0 = std::max(atUnix * kNanos - kHalfDay, now);
    // The sources jump in true time, but samples carry local readings, so the moment is converted.
    // For an insertion smeared from noon, 43200 s become 43199.5 s, and the jump falls at a local
    // 23:59:59.5.
    p.jumpNs = p.w0 + static_cast<std::int64_t>(std::llround(static_cast<double>(leapAt - p.w0) *
                                                            (1.0 - sign * kSmearFraction)));
    p.endNs = std::max(p.w0 + kDay - sign * kNanos, p.jumpNs + kAcrossLeap);
  } else {
    p.jumpNs = leapAt;
    p.endNs = leapAt + kAcrossLeap;
  }
  const std::string by = p.from == "sources"
                             ? base::Sprintf("announced by %d of %d sources", votes, total)
                             : base::Sprintf("listed in %s", filePath_.c_str());
  log_.Infof("leap second pending: %s at %s, %s (leapsecmode %s)", kindName(sign),
             utcSecond(atUnix * kNanos).c_str(), by.c_str(), ModeName(mode_));
  plan_ = p;
}

// The caller must hold mu_. Remembering the midnight in lastDoneAt_ keeps Tick from arming the
// same leap again should the clock read its last day once more.
void Keeper::expireLocked(std::int64_t now) {
  if (!plan_ || now < plan_->endNs) return;
  if (mode_ == Mode::Smear && plan_->smearBegun) {
    log_.Infof("leap second smear ended: the %s at %s is complete", kindName(plan_->sign),
               utcSecond(plan_->atUnix * kNanos).c_str());
  }
  lastDoneAt_ = plan_->atUnix;
  plan_.reset();
}

base::Duration Keeper::Tick(base::Instant nowAt, const Vote& v, bool enough) {
  const std::int64_t now = nowAt.UnixNanos();
  std::lock_guard lock(mu_);
  // Comes first, so that a plan already over is neither acted on nor in the way of a new one.
  expireLocked(now);
  bool listGood = list_.has_value();
  if (listGood && now >= list_->expiresUnix * kNanos) {
    // The flag limits the warning to one, though the list is found expired on every later tick.
    if (!listExpiredSaid_) {
      log_.Warnf("leapsecfile %s expired on %s: leap seconds are taken from the sources' announcements",
                 filePath_.c_str(), utcSecond(list_->expiresUnix * kNanos).c_str());
      listExpiredSaid_ = true;
    }
    listGood = false;
  }
  // Two votes of three pass (4 > 3), two of four do not (4 > 4 fails), and a single source of one
  // is stopped by the minimum of two.
  const auto majority = [&](int sign) {
    const int n = sign > 0 ? v.inserts : v.deletes;
    return n >= 2 && 2 * n > v.total;
  };
  if (!plan_) {
    const std::int64_t midnight = floorDiv(now, kDay) * 86400 + 86400;
    // While the list is good the votes are not looked at, even when it holds no leap for tonight.
    if (listGood) {
      const auto next = NextListed(*list_, now);
      if (next && next->unixSeconds == midnight && midnight != lastDoneAt_) {
        arm(now, midnight, next->sign, "leapsecfile", 0, 0);
      }
    } else if (enough) {
      const auto at = LeapMidnightToday(now);
      if (at && *at != lastDoneAt_) {
        if (majority(1)) {
          arm(now, *at, 1, "sources", v.inserts, v.total);
        } else if (majority(-1)) {
          arm(now, *at, -1, "sources", v.deletes, v.total);
        }
      }
    }
  } else if (plan_->from == "sources" && enough && now < plan_->jumpNs - kHoldBeforeJump &&
             !majority(plan_->sign)) {
    log_.Infof("leap second no longer announced: the %s at %s is cancelled", kindName(plan_->sign),
               utcSecond(plan_->atUnix * kNanos).c_str());
    // lastDoneAt_ is not set here, so the same leap can be armed again if the majority returns.
    plan_.reset();
    return 0;
  }
  if (!plan_) return 0;
  Plan& p = *plan_;
  switch (mode_) {
    case Mode::Step:
      if (!p.stepped && now >= p.jumpNs) {
        // Set before the step is made, so a step that fails is not tried again. It also stops a
        // second one after an insertion, when the clock reads the last second before midnight
        // again.
        p.stepped = true;
        log_.Infof("leap second: the clock reads %s, stepping it %s by 1s for the %s",
                   utcSecond(now).c_str(), p.sign > 0 ? "back" : "forward",
                   p.sign > 0 ? "inserted second 23:59:60" : "deleted second 23:59:59");
        return p.sign > 0 ? -kNanos : kNanos;
      }
      break;
    case Mode::Smear:
      if (!p.smearBegun && now >= p.w0) {
        // This only notes and logs the start; the slowing itself comes from RatePPM.
        p.smearBegun = true;
        log_.Infof("leap second smear began: the clock runs %.3fppm %s until %s, and never steps",
                   kSmearRatePPM, p.sign > 0 ? "slow" : "fast",
                   utcSecond(p.w0 + kDay - p.sign * kNanos).c_str());
      }
      break;
    case Mode::System:
      if (!p.stepped && now >= p.jumpNs) {
        p.stepped = true;
        log_.Infof("leap second: left to the system, which makes the %s itself; samples across it are "
                   "dropped",
                   kindName(p.sign));
      }
      break;
  }
  return 0;
}

void Keeper::Stepped(bool ok, const std::string& why) {
  std::lock_guard lock(mu_);
  // The plan normally still stands, since it outlives the jump by kAcrossLeap; without one the
  // message assumes an insertion.
  const int sign = plan_ ? plan_->sign : 1;
  if (!ok) {
    log_.Errorf("leap second: step clock failed: %s", why.c_str());
    return;
  }
  log_.Infof("leap second %s: clock stepped %s by 1s", sign > 0 ? "inserted" : "deleted",
             sign > 0 ? "back" : "forward");
}

base::Instant Keeper::NextWake(base::Instant nowAt) {
  const std::int64_t now = nowAt.UnixNanos();
  std::lock_guard lock(mu_);
  if (!plan_) return base::Instant();
  const Plan& p = *plan_;
  // The plan's end is the latest candidate; an earlier moment replaces it only if it is still
  // ahead of now.
  std::int64_t best = p.endNs;
  const auto consider = [&](std::int64_t t) {
    if (t > now && t < best) best = t;
  };
  if (mode_ == Mode::Smear) {
    consider(p.w0);
    consider(p.w0 + kDay - p.sign * kNanos);
  } else {
    consider(p.jumpNs);
  }
  return base::Instant::FromUnixNanos(best);
}

std::optional<base::Duration> Keeper::Sample(base::Instant t1, base::Instant t4, base::Duration offset) {
  std::lock_guard lock(mu_);
  if (!plan_) return offset;
  const Plan& p = *plan_;
  for (const std::int64_t t : {t1.UnixNanos(), t4.UnixNanos()}) {
    // Both bounds are included, so with kAcrossLeap at 3 s an exchange that starts or ends within
    // 3 s of the jump is dropped.
    if (t >= p.jumpNs - kAcrossLeap && t <= p.jumpNs + kAcrossLeap) return std::nullopt;
  }
  if (mode_ != Mode::Smear) return offset;
  // The offset is taken to hold at the middle of the exchange, so the correction is worked out for
  // that moment.
  const std::int64_t mid = t1.UnixNanos() + (t4.UnixNanos() - t1.UnixNanos()) / 2;
  return offset + SmearCorrection(mid, p.w0, p.atUnix, p.sign);
}

double Keeper::RatePPM(base::Instant nowAt) {
  const std::int64_t now = nowAt.UnixNanos();
  std::lock_guard lock(mu_);
  if (mode_ != Mode::Smear || !plan_) return 0;
  const Plan& p = *plan_;
  // The window is measured on the smeared clock: 86399 s for an insertion, which runs slow, and
  // 86401 s for a deletion.
  if (now < p.w0 || now >= p.w0 + kDay - p.sign * kNanos) return 0;
  return -p.sign * kSmearRatePPM;
}

bool Keeper::RateChanged(base::Instant now) {
  // RatePPM takes mu_ itself, so it has to be called before the lock below or the thread would
  // deadlock.
  const double r = RatePPM(now);
  std::lock_guard lock(mu_);
  // Exact comparison of doubles works here, as the rate is either 0 or the same constant with a
  // sign.
  if (r == lastRate_) return false;
  lastRate_ = r;
  return true;
}

bool Keeper::SystemStep(base::Instant nowAt, base::Duration jump) {
  constexpr base::Duration kNear = 100 * base::Millisecond;
  const std::int64_t now = nowAt.UnixNanos();
  std::lock_guard lock(mu_);
  if (mode_ != Mode::System || !plan_) return false;
  const Plan& p = *plan_;
  // Two seconds beyond the sample window on each side still count, so a jump found up to 5 s from
  // the leap is accepted.
  if (now < p.jumpNs - kAcrossLeap - 2 * kNanos || now > p.jumpNs + kAcrossLeap + 2 * kNanos) return false;
  const base::Duration leap = -p.sign * kNanos;
  // An insertion sets the clock back, so leap is -1 s and jumps between -1.1 s and -0.9 s match.
  return jump > leap - kNear && jump < leap + kNear;
}

Status Keeper::Report(base::Instant nowAt) {
  // Asked for before the lock is taken, for the same reason as in RateChanged.
  const double rate = RatePPM(nowAt);
  const std::int64_t now = nowAt.UnixNanos();
  std::lock_guard lock(mu_);
  Status s;
  s.mode = mode_;
  if (!plan_) return s;
  const Plan& p = *plan_;
  s.pending = true;
  s.sign = p.sign;
  s.atUnix = p.atUnix;
  s.from = p.from;
  if (mode_ == Mode::Smear && rate != 0) {
    s.smearing = true;
    s.smearRatePPM = rate;
    s.smearSeconds = static_cast<double>(SmearCorrection(now, p.w0, p.atUnix, p.sign)) / 1e9;
  }
  return s;
}

}  // namespace horolin::leap
