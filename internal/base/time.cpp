/*
 * Converts between nanoseconds since 1970 and UTC calendar fields, and prints those fields. ToUTC
 * splits the wall reading into days and time of day, and FromUTC puts them together again. Only
 * the wall reading takes part, never the monotonic one.
 */
#include "internal/base/time.h"

#include "internal/base/format.h"

namespace horolin::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last: 1970-01-01 counts as year 1969, day
  // 306.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

// Rounds down where plain division rounds towards zero: -1 by 86400 gives -1, not 0. b must not be
// 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

CivilTime ToUTC(Instant t) {
  const std::int64_t ns = t.UnixNanos();
  const std::int64_t secs = FloorDiv(ns, Second);
  // Flooring keeps this in 0 to 999999999: -1 ns becomes second -1 plus 999999999, so
  // 23:59:59.999999999 on 1969-12-31.
  const std::int64_t nanos = ns - secs * Second;
  const std::int64_t days = FloorDiv(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = static_cast<int>(nanos);
  return c;
}

Instant FromUTC(const CivilTime& c) {
  const std::int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month),
                                          static_cast<unsigned>(c.day));
  // Fields are simply added, so hour 24 carries into the next day.
  const std::int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  return Instant::FromUnixNanos(secs * Second + c.nanosecond);
}

std::string FormatLogTimestamp(const CivilTime& c) {
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour,
                 c.minute, c.second, c.nanosecond / 1000000);
}

std::string FormatRFC3339(const CivilTime& c) {
  std::string s = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
  if (c.utcOffsetSeconds == 0) return s + "Z";
  int off = c.utcOffsetSeconds;
  char sign = '+';
  // The sign is taken off first, so that both parts print without one: -12600 gives "-03:30".
  if (off < 0) {
    sign = '-';
    off = -off;
  }
  return s + Sprintf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
}

}  // namespace horolin::base
