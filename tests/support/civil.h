// The instant of a UTC calendar date and time, for tests that name moments
// by the calendar rather than by a count from the epoch.
#pragma once

#include "internal/base/time.h"

namespace horolin::test {

inline base::Instant utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  base::CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nanosecond = ns;
  return base::FromUTC(c);
}

}  // namespace horolin::test
