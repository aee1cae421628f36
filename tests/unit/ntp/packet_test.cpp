/*
 * Tests the 48-byte NTP packet codec and the conversions between wire values and the program's own
 * times and text. Packets are encoded and decoded as a round trip and also compared with a fixed
 * byte image, so a mistake made alike in both directions still shows. Instants are turned into
 * 64-bit timestamps and read back in two ways, in era 0 or in the era nearest a pivot. A timestamp
 * of zero reads back as no time, which is why request timestamps are checked on their own.
 */
#include "internal/ntp/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/base/time.h"
#include "tests/support/civil.h"

namespace horolin::ntp {
namespace {

using base::Instant;
using base::Second;

using test::utc;

std::uint64_t ts(std::uint32_t secs, std::uint32_t frac) {
  // Whole seconds fill the high 32 bits and the fraction, in units of 2^-32 s, the low 32. The
  // cast must come before the shift, because shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(secs) << 32) | frac;
}

TEST(PacketTest, EncodeDecodeRoundTrip) {
  // The negative and all-ones entries catch lost sign bits and dropped high halves: a signed byte
  // of -1 that came back as 255 would not equal the original.
  std::vector<Packet> cases;
  cases.push_back(Packet{});
  cases.push_back(Packet{0x23, 0, 6, -20, 0, 0, 0, 0, 0, 0, 0x0123456789ABCDEFULL});
  cases.push_back(Packet{0x24, 2, -1, -6, 0x00010000, 0x00008000, 0x0A010203, 0xE0000000DEADBEEFULL,
                         1, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL});
  cases.push_back(Packet{0xFF, 255, 127, -128, 0xFFFFFFFF, 0x80000001, 0x47505300,
                         0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL,
                         0xFFFFFFFFFFFFFFFFULL});
  for (const Packet& p : cases) {
    auto buf = Encode(p);
    auto got = Decode(buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, p);
  }
}

TEST(PacketTest, WireLayoutIsBigEndian) {
  Packet p{0x1B, 3, -1, -20, 0x01020304, 0x05060708, 0x090A0B0C, 0x1112131415161718ULL,
           0x2122232425262728ULL, 0x3132333435363738ULL, 0x4142434445464748ULL};
  auto b = Encode(p);
  // This must stop the test on failure, since the loop below indexes 48 bytes.
  ASSERT_EQ(b.size(), 48u);
  // Four single bytes come first, then three 32-bit and four 64-bit fields: 4 + 12 + 32 = 48. The
  // signed bytes are in two's complement, so -1 is 0xFF and -20 is 256 - 20 = 0xEC.
  const std::uint8_t want[48] = {
      0x1B, 3,    0xFF, 0xEC, 1,    2,    3,    4,    5,    6,    7,    8,
      9,    10,   11,   12,   0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34,
      0x35, 0x36, 0x37, 0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
  for (int i = 0; i < 48; ++i) EXPECT_EQ(b[i], want[i]) << "byte " << i;
}

TEST(PacketTest, DecodeBufferLengths) {
  Packet p{0x24, 2, 6, -20, 1, 2, 3, 4, 5, 6, 7};
  auto enc = Encode(p);

  // 47 bytes is the longest input that must still be refused, one short of a whole packet.
  std::vector<std::uint8_t> shortBuf(enc.begin(), enc.begin() + 47);
  auto r = Decode(shortBuf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ntp packet too short");
  EXPECT_FALSE(Decode(std::span<const std::uint8_t>()).ok());

  auto exact = Decode(enc);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, p);

  // Bytes after the first 48 are ignored, so the 0xAA filler must not reach any field or make the
  // decode fail.
  std::vector<std::uint8_t> longBuf(512, 0xAA);
  std::copy(enc.begin(), enc.end(), longBuf.begin());
  auto lng = Decode(longBuf);
  ASSERT_TRUE(lng.ok());
  EXPECT_EQ(*lng, p);
}

TEST(PacketTest, Accessors) {
  Packet p;
  p.LiVnMode = 0x24;  // leap 0, version 4, mode 4
  EXPECT_EQ(p.Leap(), 0);
  EXPECT_EQ(p.Version(), 4);
  EXPECT_EQ(p.Mode(), ModeServer);
  // Each setter has to clear its own bits before writing them and leave the others alone. From 00
  // 100 100, leap 3 gives 11 100 100 (0xE4); leap 1 then gives 01 100 100 (0x64), where a plain OR
  // would have stayed at 0xE4.
  p.SetLeap(LeapNotInSync);
  EXPECT_EQ(p.LiVnMode, 0xE4);
  p.SetLeap(LeapAddSecond);
  EXPECT_EQ(p.LiVnMode, 0x64);
  // Version sits in the middle three bits: 01 100 100 becomes 01 011 100, or 0x5C. Mode 3 in the
  // low three bits then gives 01 011 011, or 0x5B.
  p.SetVersion(3);
  EXPECT_EQ(p.LiVnMode, 0x5C);
  p.SetMode(ModeClient);
  EXPECT_EQ(p.LiVnMode, 0x5B);
  EXPECT_EQ(p.Leap(), LeapAddSecond);
  EXPECT_EQ(p.Version(), 3);
  EXPECT_EQ(p.Mode(), ModeClient);
}

TEST(TimestampTest, FromInstant) {
  struct Case {
    const char* name;
    Instant t;
    std::uint64_t want;
  };
  // Fractions are rounded down: 1 ns is 4.29 units of 2^-32 s and becomes 4. Times before 1900
  // give 0, while times past 2036 keep only the low 32 bits of the seconds, so 06:28:17 on the
  // wrap day is second 1 again.
  const Case cases[] = {
      {"zero instant", Instant(), 0},
      {"epoch itself", ntpEpoch, 0},
      {"1970", utc(1970, 1, 1, 0, 0, 0), ts(0x83AA7E80, 0)},
      {"2000", utc(2000, 1, 1, 0, 0, 0), ts(0xBC17C200, 0)},
      {"half second", utc(2000, 1, 1, 0, 0, 0, 500000000), ts(0xBC17C200, 0x80000000)},
      {"quarter second", utc(2000, 1, 1, 0, 0, 0, 250000000), ts(0xBC17C200, 0x40000000)},
      {"1 ns", utc(2000, 1, 1, 0, 0, 0, 1), ts(0xBC17C200, 4)},
      {"999999999 ns", utc(2000, 1, 1, 0, 0, 0, 999999999), ts(0xBC17C200, 0xFFFFFFFB)},
      {"epoch + 1 s", ntpEpoch + Second, ts(1, 0)},
      {"before epoch by 1 ns", ntpEpoch + (-1), 0},
      {"1899", utc(1899, 6, 1, 0, 0, 0), 0},
      {"2036 wrap", utc(2036, 2, 7, 6, 28, 17), ts(1, 0)},
      {"2036 last of era 0", utc(2036, 2, 7, 6, 28, 15, 999999999), ts(0xFFFFFFFF, 0xFFFFFFFB)},
      {"2036 first of era 1", utc(2036, 2, 7, 6, 28, 16), ts(0, 0)},
      {"with monotonic reading",
       Instant::WithMonotonic(utc(1970, 1, 1, 0, 0, 0).UnixNanos(), 123456789), ts(0x83AA7E80, 0)},
      {"latest Instant", Instant::FromUnixNanos(INT64_MAX),
       ts(static_cast<std::uint32_t>(9223372036LL + 2208988800LL), 0xDAD29658)},
      {"earliest Instant", Instant::FromUnixNanos(INT64_MIN), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeToTimestamp(c.t), c.want) << c.name;
}

TEST(TimestampTest, ToInstant) {
  EXPECT_TRUE(TimestampToTime(0).IsZero());
  EXPECT_EQ(TimestampToTime(ts(0x83AA7E80, 0)), utc(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(TimestampToTime(ts(0xBC17C200, 0x80000000)), utc(2000, 1, 1, 0, 0, 0, 500000000));
  // Reading back rounds down as well: 4 units are 0.93 ns, hence 0 ns, so the 1 ns that produced
  // them is lost.
  EXPECT_EQ(TimestampToTime(ts(0xBC17C200, 4)), utc(2000, 1, 1, 0, 0, 0));
  EXPECT_EQ(TimestampToTime(ts(0xBC17C200, 0xFFFFFFFB)), utc(2000, 1, 1, 0, 0, 0, 999999998));
  // Without a pivot the seconds are counted from 1900, although the same value also stands for a
  // moment in 2036.
  EXPECT_EQ(TimestampToTime(ts(1, 0)), utc(1900, 1, 1, 0, 0, 1));
  EXPECT_EQ(TimestampToTime(ts(0, 1)), ntpEpoch);  // 2^-32 s rounds down to 0 ns
  // The largest fraction is just under 10^9 ns and must not carry into the next second.
  const Instant last = TimestampToTime(0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(last, utc(2036, 2, 7, 6, 28, 15, 999999999));
  EXPECT_FALSE(last.HasMonotonic());
  EXPECT_FALSE(TimestampToTime(ts(0x83AA7E80, 0)).HasMonotonic());
}

// Both conversions round down, so the result can be early but never late, and by no more than 1
// ns. For 999 ns the fraction is 4290 units, which read back as 998 ns; half a second is exact.
TEST(TimestampTest, RoundTripIsAtMostOneNanosecondEarly) {
  const Instant base = utc(2024, 5, 17, 12, 30, 45);
  for (std::int64_t ns : {0LL, 1LL, 2LL, 999LL, 123456789LL, 500000000LL, 999999998LL, 999999999LL}) {
    const Instant t = base + ns;
    const base::Duration back = TimestampToTime(TimeToTimestamp(t)) - t;
    EXPECT_LE(back, 0) << ns;
    EXPECT_GE(back, -1) << ns;
  }
}

TEST(TimestampTest, NearestEra) {
  // Era 1 starts at 2036-02-07 06:28:16 UTC; era 2 at 2172-03-16 12:56:32.
  const Instant boundary = utc(2036, 2, 7, 6, 28, 16);
  struct Case {
    const char* name;
    Instant pivot;  // the local clock
    Instant t;      // the server's time that was sent
  };
  // The era chosen is the one that puts the result within 2^31 s, about 68 years, of the pivot. In
  // the second case the server sends second 2, which is either 1900 or 3 s after the local clock,
  // and the latter must win.
  const Case cases[] = {
      {"era 0, both", utc(2024, 5, 17, 12, 0, 0), utc(2024, 5, 17, 12, 0, 3)},
      {"local before the boundary, server after", boundary + (-Second), boundary + 2 * Second},
      {"local at the boundary, server before", boundary, boundary + (-Second)},
      {"local after the boundary, server before", boundary + 3 * Second, boundary + (-5 * Second)},
      {"local after, server after", boundary + 3 * Second, boundary + 7 * Second + 250000000},
      {"2026 local, server in 2040", utc(2026, 12, 21, 0, 0, 0), utc(2040, 1, 1, 0, 0, 0)},
      {"2040 local, server in 2026", utc(2040, 1, 1, 0, 0, 0), utc(2026, 12, 21, 0, 0, 0)},
      {"2106, both", utc(2106, 2, 7, 6, 28, 16), utc(2106, 2, 7, 6, 28, 10)},
      {"2106 local, server in 2090", utc(2106, 2, 7, 6, 28, 16), utc(2090, 1, 1, 0, 0, 0)},
      {"era 2 boundary", utc(2172, 3, 16, 12, 56, 31), utc(2172, 3, 16, 12, 56, 33)},
      {"67 years ahead", utc(2030, 1, 1, 0, 0, 0), utc(2097, 1, 1, 0, 0, 0)},
      {"67 years behind", utc(2100, 1, 1, 0, 0, 0), utc(2033, 1, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const Instant got = TimestampToTimeNear(TimeToTimestamp(c.t), c.pivot);
    EXPECT_EQ(got, c.t) << c.name;
    EXPECT_FALSE(got.HasMonotonic()) << c.name;
  }
  // Beyond 2^31 s the nearer era wins: 70 years ahead reads as 66 years behind.
  const Instant pivot = utc(2030, 1, 1, 0, 0, 0);
  EXPECT_EQ(TimestampToTimeNear(TimeToTimestamp(utc(2100, 1, 1, 0, 0, 0)), pivot) -
                utc(2100, 1, 1, 0, 0, 0),
            -(std::int64_t{1} << 32) * Second);
  // Zero means no time whatever the pivot is; it is not read as the start of the nearest era.
  EXPECT_TRUE(TimestampToTimeNear(0, pivot).IsZero());
  // A pivot with a monotonic reading counts by its wall reading only.
  const Instant mono = Instant::WithMonotonic(boundary.UnixNanos(), 42);
  EXPECT_EQ(TimestampToTimeNear(ts(0xFFFFFFFF, 0), mono), boundary + (-Second));
  // Near the end of the Instant range the result cannot be held.
  const Instant last = Instant::FromUnixNanos(INT64_MAX);
  // Adding 1000 to the seconds half asks for a moment 1000 s past the largest Instant. The answer
  // is the zero Instant, not a wrapped value.
  EXPECT_TRUE(TimestampToTimeNear(RequestTimestamp(last) + (std::uint64_t{1000} << 32), last).IsZero());
  // The same distance backwards fits in the range. The lower bound leaves room for the nanosecond
  // that rounding down can cost.
  const base::Duration back =
      TimestampToTimeNear(RequestTimestamp(last) - (std::uint64_t{1000} << 32), last) - last;
  EXPECT_LE(back, -1000 * Second);
  EXPECT_GE(back, -1000 * Second - 1);
}

// Unlike TimeToTimestamp, this conversion replaces a result of 0 with 1, a shift of 2^-32 s,
// because 0 would read back as no time.
TEST(TimestampTest, RequestTimestampIsNeverZero) {
  const Instant boundary = utc(2036, 2, 7, 6, 28, 16);
  EXPECT_EQ(RequestTimestamp(utc(2000, 1, 1, 0, 0, 0, 500000000)), ts(0xBC17C200, 0x80000000));
  EXPECT_EQ(RequestTimestamp(boundary + Second), ts(1, 0));  // era 1 goes on from 0
  EXPECT_EQ(RequestTimestamp(boundary + (-1)), ts(0xFFFFFFFF, 0xFFFFFFFB));
  // The first instant of an era, and a clock set back to 1900 itself.
  EXPECT_EQ(RequestTimestamp(boundary), 1u);
  EXPECT_EQ(RequestTimestamp(ntpEpoch), 1u);
  // Before 1900 the era is -1: still a timestamp, and it reads back.
  const Instant old = utc(1899, 12, 31, 23, 59, 50);
  // Ten seconds before 1900 wraps to 2^32 - 10 = 0xFFFFFFF6, where TimeToTimestamp would give 0.
  // The pivot is what lets the next line recover the right era.
  EXPECT_EQ(RequestTimestamp(old), ts(0xFFFFFFF6, 0));
  EXPECT_EQ(TimestampToTimeNear(RequestTimestamp(old), old), old);
}

TEST(ShortFormatTest, ToDuration) {
  struct Case {
    std::uint32_t in;
    base::Duration want;
  };
  // The input has 16 bits of seconds and 16 of fraction. One unit is 10^9 / 65536 = 15258.8 ns,
  // rounded down, and 0x00024000 is 2 + 0x4000 / 65536 = 2.25 s.
  const Case cases[] = {
      {0, 0},
      {0x00010000, Second},
      {0x00008000, Second / 2},
      {0x00000001, 15258},
      {0x00024000, 2 * Second + Second / 4},
      {0xFFFFFFFF, 65535 * Second + 999984741},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortToDuration(c.in), c.want) << std::hex << c.in;
}

TEST(ReferenceIDTest, Text) {
  struct Case {
    std::uint8_t stratum;
    std::uint32_t id;
    const char* want;
  };
  // Strata 0 and 1 show the four bytes as characters, with a dot for those outside 0x20 to 0x7E;
  // higher strata show a dotted address. The same kind of id, 0x0A000001, is therefore four dots
  // at stratum 1.
  const Case cases[] = {
      {1, 0x47505300, "GPS."},    {0, 0x52415445, "RATE"},    {1, 0x0A000001, "...."},
      {2, 0x0A010203, "10.1.2.3"}, {16, 0, "0.0.0.0"},       {3, 0xFFFFFFFF, "255.255.255.255"},
      {1, 0x207E7F1F, " ~.."},    {0, 0x00000000, "...."},    {15, 0xC0A80001, "192.168.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReferenceIDString(c.stratum, c.id), c.want) << c.want;
}

TEST(ItoaTest, Text) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(7), "7");
  EXPECT_EQ(itoa(10), "10");
  EXPECT_EQ(itoa(255), "255");
  EXPECT_EQ(itoa(-42), "-42");
  EXPECT_EQ(itoa(INT64_MAX), "9223372036854775807");
  // The smallest value has no positive counterpart in 64 bits, so its digits cannot come from
  // simply negating it.
  EXPECT_EQ(itoa(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace horolin::ntp
