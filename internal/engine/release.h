// The release date of this build. No clock that runs the build can rightly
// read earlier, so the discipline never steps the clock to before it, nor
// to more than half an NTP era after it: such a step can only come from
// wrong or hostile sources. Raised with each release, together with the
// version.
#pragma once

#include <cstdint>

#include "internal/base/time.h"

namespace horolin::engine {

inline constexpr int kReleaseYear = 2026;
inline constexpr int kReleaseMonth = 12;
inline constexpr int kReleaseDay = 21;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
constexpr std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 00:00:00 UTC of the release day; no monotonic reading.
inline constexpr base::Instant kReleaseDate = base::Instant::FromUnixNanos(
    daysFromCivil(kReleaseYear, kReleaseMonth, kReleaseDay) * 86400 * base::Second);

// The latest time a step may set: the release date plus half an NTP era
// (2^31 s, about 68 years). Timestamps are read in the era nearest the local
// clock, so a clock no earlier than the release date never needs more, and
// a server that asks for more is broken or hostile.
inline constexpr base::Instant kStepCeiling =
    base::Instant::FromUnixNanos(kReleaseDate.UnixNanos() + (std::int64_t{1} << 31) * base::Second);

static_assert(daysFromCivil(1970, 1, 1) == 0 && daysFromCivil(2000, 3, 1) == 11017);

}  // namespace horolin::engine
