// Time vocabulary shared by every package.
//
// Duration is a signed count of nanoseconds. Instant is a point in time: a
// wall-clock reading (nanoseconds since 1970-01-01 UTC; 1900 fits) and, when
// read from a clock, a monotonic reading too. The difference of two Instants
// uses the monotonic readings when both have one, otherwise the wall
// readings. A default-constructed Instant is the zero Instant: "not set".
#pragma once

#include <cstdint>
#include <string>

namespace horolin::base {

using Duration = std::int64_t;

inline constexpr Duration Nanosecond = 1;
inline constexpr Duration Microsecond = 1000 * Nanosecond;
inline constexpr Duration Millisecond = 1000 * Microsecond;
inline constexpr Duration Second = 1000 * Millisecond;
inline constexpr Duration Minute = 60 * Second;
inline constexpr Duration Hour = 60 * Minute;

// Seconds as a double (for log lines and floating-point arithmetic).
constexpr double Seconds(Duration d) { return static_cast<double>(d) / 1e9; }

class Instant {
 public:
  constexpr Instant() = default;

  static constexpr Instant FromUnixNanos(std::int64_t wallNs) {
    Instant t;
    t.set_ = true;
    t.wall_ = wallNs;
    return t;
  }
  static constexpr Instant WithMonotonic(std::int64_t wallNs, std::int64_t monoNs) {
    Instant t = FromUnixNanos(wallNs);
    t.hasMono_ = true;
    t.mono_ = monoNs;
    return t;
  }

  constexpr bool IsZero() const { return !set_; }
  constexpr std::int64_t UnixNanos() const { return wall_; }
  constexpr bool HasMonotonic() const { return hasMono_; }
  constexpr std::int64_t MonotonicNanos() const { return mono_; }
  constexpr Instant WallOnly() const { return set_ ? FromUnixNanos(wall_) : Instant(); }

  // Moves both readings by d.
  constexpr Instant Add(Duration d) const {
    Instant t = *this;
    t.set_ = true;
    t.wall_ += d;
    if (hasMono_) t.mono_ += d;
    return t;
  }

  // this - other, by the monotonic readings when both have one.
  constexpr Duration Sub(const Instant& other) const {
    if (hasMono_ && other.hasMono_) return mono_ - other.mono_;
    return wall_ - other.wall_;
  }
  constexpr bool Before(const Instant& other) const { return Sub(other) < 0; }
  constexpr bool After(const Instant& other) const { return Sub(other) > 0; }

  friend constexpr Duration operator-(const Instant& a, const Instant& b) { return a.Sub(b); }
  friend constexpr Instant operator+(const Instant& a, Duration d) { return a.Add(d); }
  friend constexpr bool operator==(const Instant& a, const Instant& b) {
    return a.set_ == b.set_ && a.wall_ == b.wall_ && a.hasMono_ == b.hasMono_ && a.mono_ == b.mono_;
  }

 private:
  bool set_ = false;
  bool hasMono_ = false;
  std::int64_t wall_ = 0;
  std::int64_t mono_ = 0;
};

// Calendar fields of an Instant in some zone.
struct CivilTime {
  int year = 0, month = 0, day = 0;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int utcOffsetSeconds = 0;  // local = UTC + offset
};

CivilTime ToUTC(Instant t);
// The wall reading in the process's local time zone.
CivilTime ToLocal(Instant t);
// Inverse of ToUTC for the date/time fields (offset ignored).
Instant FromUTC(const CivilTime& c);

// "2025-03-01 14:05:09.123": milliseconds cut, not rounded.
std::string FormatLogTimestamp(const CivilTime& c);
// RFC 3339 with seconds and zone offset: "2025-03-01T14:05:09+01:00" ("Z" for UTC).
std::string FormatRFC3339(const CivilTime& c);

}  // namespace horolin::base
