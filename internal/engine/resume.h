// Sleep, resume and network changes. After the machine slept (or its
// virtual machine was paused) the system has set the clock from its
// hardware clock, often a second or more off, the network comes back some
// seconds later and every sample from before the gap was taken against a
// clock that is no more. The engine hears of a resume from the system (a
// power event, Engine::Resumed), of a changed network (Engine::
// NetworkChanged), or finds it out itself: ResumeWatch sees the wall
// reading of its clock jump against the count of time the machine was
// awake. Then (resume.cpp) every sample from before is dropped, so are the
// discipline's histories and a slew in force, every source is polled in a
// burst, again while none answers (for kResumeRetryFor), and once more as
// soon as one does; the first update after it may step the clock past the
// makestep limit when its offset is over the threshold.
#pragma once

#include <optional>

#include "internal/base/time.h"

namespace horolin::engine {

// How long after a resume the bursts are repeated while no source answers.
inline constexpr base::Duration kResumeRetryFor = 5 * base::Minute;
// A resume told within this of the one before (the system tells of one
// twice; or the watch saw it before the event came) is that one.
inline constexpr base::Duration kResumeMerge = 1 * base::Minute;
// The smallest jump of the wall reading against the time awake that is
// taken for a resume, plus kJumpShare of the time between the readings
// and what the fastest rate written meanwhile could move the clock by.
inline constexpr base::Duration kJumpFloor = 500 * base::Millisecond;
inline constexpr double kJumpShare = 0.01;

// Compares, reading after reading, how far the clock's wall reading moved
// with how long the machine was awake meanwhile (Clock::Awake, or the
// monotonic reading where the clock has no such count), less the steps the
// engine made itself. Not synchronised: the engine uses it under its tick
// lock.
class ResumeWatch {
 public:
  // The reading at now (awake: Clock::Awake at the same moment): how far
  // the wall jumped since the last reading when that is a resume's jump,
  // nothing otherwise (and on the first reading).
  std::optional<base::Duration> Check(base::Instant now, std::optional<base::Duration> awake);
  // The engine stepped the clock by offset since the last reading.
  void Stepped(base::Duration offset) { stepped_ += offset; }
  // The clock runs ratePPM off its nominal rate from now on (the
  // adjuster's last write): the next reading allows for it.
  void Rate(double ratePPM);
  // The next reading starts anew: a jump before it has been dealt with.
  void Forget() { have_ = false; }

 private:
  bool have_ = false;
  std::int64_t wall_ = 0;
  base::Duration awake_ = 0;
  base::Duration stepped_ = 0;
  double ratePPM_ = 0;     // the rate at the last reading, or written since
  double fastestPPM_ = 0;  // the largest |rate| since the last reading
};

}  // namespace horolin::engine
