// The system's stamps of datagrams are readings of a time base of its own
// (the real-time clock on Linux, the performance counter on Windows). One is
// turned into the engine's time by its age: that base read beside the
// engine's clock says how long ago the stamp was taken.
#pragma once

#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace horolin::engine {

// The system's base and the engine's clock read at one moment: the engine's
// reading is the middle of two taken around the base's, from the tightest
// of a few tries. A task switch between the readings would otherwise move
// every stamp converted with them by its length. False when the base cannot
// be read.
template <typename T, typename ReadBase>
bool ReadBeside(base::Clock& clock, ReadBase&& readBase, T& baseReading, base::Instant& here) {
  constexpr int kTries = 4;
  constexpr base::Duration kTight = 5 * base::Microsecond;
  bool have = false;
  base::Duration best = 0;
  for (int i = 0; i < kTries && !(have && best <= kTight); ++i) {
    const base::Instant before = clock.Now();
    T b{};
    if (!readBase(b)) return false;
    const base::Duration gap = clock.Now() - before;
    if (!have || gap < best) {
      have = true;
      best = gap;
      baseReading = b;
      here = before + gap / 2;
    }
  }
  return true;
}

}  // namespace horolin::engine
