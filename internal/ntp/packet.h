// The NTP version 4 wire format: the 48-byte header (no extension fields, no
// authenticator) as a Packet record and back, and the conversions between
// Instants and NTP timestamps and short-format values.
//
// An NTP timestamp is 32.32 fixed point seconds since 1900-01-01 00:00:00 UTC
// (era 0); the value 0 means "not set" in both directions. The short format
// (root delay, root dispersion) is 16.16 fixed point seconds. All conversions
// round down and use integer arithmetic only. Every function here is pure and
// safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::ntp {

// The two leap bits: 0 no warning, 1 last minute has 61 s, 2 it has 59 s,
// 3 clock not synchronised.
using LeapIndicator = std::uint8_t;
// The three mode bits as numbered by NTP (3 client, 4 server, ...).
using Mode = std::uint8_t;

inline constexpr LeapIndicator LeapNoWarning = 0;
inline constexpr LeapIndicator LeapAddSecond = 1;
inline constexpr LeapIndicator LeapDelSecond = 2;
inline constexpr LeapIndicator LeapNotInSync = 3;

inline constexpr Mode ModeSymmetricActive = 1;
inline constexpr Mode ModeSymmetricPassive = 2;
inline constexpr Mode ModeClient = 3;
inline constexpr Mode ModeServer = 4;
inline constexpr Mode ModeBroadcast = 5;
inline constexpr Mode ModeControl = 6;
inline constexpr Mode ModePrivate = 7;

inline constexpr std::size_t PacketSize = 48;

// 1900-01-01 00:00:00 UTC, the origin of NTP era 0; no monotonic reading.
inline constexpr base::Instant ntpEpoch = base::Instant::FromUnixNanos(-2208988800LL * base::Second);

// The header fields in host form, in wire order.
struct Packet {
  std::uint8_t LiVnMode = 0;  // bits 7-6 leap, 5-3 version, 2-0 mode
  std::uint8_t Stratum = 0;
  std::int8_t Poll = 0;       // log2 seconds
  std::int8_t Precision = 0;  // log2 seconds
  std::uint32_t RootDelay = 0;       // short format
  std::uint32_t RootDispersion = 0;  // short format
  std::uint32_t ReferenceID = 0;
  std::uint64_t ReferenceTime = 0;
  std::uint64_t OriginTime = 0;
  std::uint64_t ReceiveTime = 0;
  std::uint64_t TransmitTime = 0;

  LeapIndicator Leap() const { return static_cast<LeapIndicator>((LiVnMode >> 6) & 0x3); }
  void SetLeap(LeapIndicator li) {
    LiVnMode = static_cast<std::uint8_t>((LiVnMode & 0x3F) | ((li & 0x3) << 6));
  }
  std::uint8_t Version() const { return static_cast<std::uint8_t>((LiVnMode >> 3) & 0x7); }
  void SetVersion(std::uint8_t vn) {
    LiVnMode = static_cast<std::uint8_t>((LiVnMode & 0xC7) | ((vn & 0x7) << 3));
  }
  ntp::Mode Mode() const { return static_cast<ntp::Mode>(LiVnMode & 0x7); }
  void SetMode(ntp::Mode m) { LiVnMode = static_cast<std::uint8_t>((LiVnMode & 0xF8) | (m & 0x7)); }

  friend bool operator==(const Packet&, const Packet&) = default;
};

// Exactly 48 bytes, big-endian.
std::array<std::uint8_t, PacketSize> Encode(const Packet& p);
// Reads the first 48 bytes and ignores the rest; fails with
// "ntp packet too short" on fewer. No field is judged here.
base::Result<Packet> Decode(std::span<const std::uint8_t> buf);

// The zero Instant and Instants before the epoch give 0. Only the wall
// reading counts. Seconds wrap modulo 2^32 (2036 on continues in era 1).
std::uint64_t TimeToTimestamp(base::Instant t);
// 0 gives the zero Instant; everything else is read as era 0, giving an
// Instant without a monotonic reading.
base::Instant TimestampToTime(std::uint64_t ts);

// The transmit timestamp of a request sent at t: t's timestamp in whatever
// era t lies (the seconds modulo 2^32, eras before 1900 too) and never 0,
// for 0 means "no origin" and would let any reply pass as the answer. The
// first instant of an era therefore becomes 1 (2^-32 s later).
std::uint64_t RequestTimestamp(base::Instant t);
// A received timestamp in the era that puts it nearest pivot (the local
// clock): the difference ts - pivot taken modulo 2^64 as signed, so within
// 2^31 s (about 68 years) either way. This keeps offsets and delays right
// across era boundaries, the first of which is 2036-02-07 06:28:16 UTC.
// 0 gives the zero Instant, and so does a result outside the Instant range.
// The result has no monotonic reading.
base::Instant TimestampToTimeNear(std::uint64_t ts, base::Instant pivot);
// Never negative: 0 to 65535.999984741 s.
base::Duration ShortToDuration(std::uint32_t s);
// Stratum 0 and 1: four printable characters ("." for the others);
// otherwise the four bytes in dotted decimal.
std::string ReferenceIDString(std::uint8_t stratum, std::uint32_t refID);

// Decimal text of v.
std::string itoa(std::int64_t v);

}  // namespace horolin::ntp
