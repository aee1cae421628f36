/*
 * Converts NTP headers between a Packet record and big-endian bytes, and Instants to and from
 * fixed-point timestamps. Encode and Decode rely on the same byte offsets, so a field moved in one
 * must move in the other. Conversions towards the wire first build a wide form with full signed
 * seconds and only then cut it to 64 bits; reading near a pivot uses that wide form to recover the
 * era.
 */
#include "internal/ntp/packet.h"

namespace horolin::ntp {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

constexpr std::int64_t kEpochUnixSeconds = -2208988800LL;

// A wall reading as whole seconds since 1900 (any sign, any era) and the
// 32-bit fraction, rounded down.
struct WideTimestamp {
  std::int64_t secs = 0;
  std::uint32_t fraction = 0;
};

WideTimestamp wide(base::Instant t) {
  const std::int64_t wall = t.UnixNanos();
  std::int64_t unixSecs = wall / base::Second;
  std::int64_t nsec = wall % base::Second;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. Borrowing
  // a second keeps the fraction non-negative: -1 ns becomes second -1 plus 999999999 ns.
  if (nsec < 0) {
    nsec += base::Second;
    unixSecs -= 1;
  }
  // Seconds and nanoseconds are split first and |unixSecs| < 9.3e9, so no
  // representable Instant overflows on the way to seconds since 1900.
  return {unixSecs - kEpochUnixSeconds,
          static_cast<std::uint32_t>((static_cast<std::uint64_t>(nsec) << 32) / 1000000000ULL)};
}

// The 64-bit wire form: the seconds modulo 2^32.
std::uint64_t wrap(WideTimestamp w) {
  // The unsigned shift drops the era: second 2^32 wraps to 0, and second -1 becomes 0xFFFFFFFF.
  return (static_cast<std::uint64_t>(w.secs) << 32) | w.fraction;
}

}  // namespace

std::array<std::uint8_t, PacketSize> Encode(const Packet& p) {
  std::array<std::uint8_t, PacketSize> b{};
  b[0] = p.LiVnMode;
  b[1] = p.Stratum;
  // The signed exponents travel as two's complement bytes, so -6 is sent as 0xFA and Decode's cast
  // brings it back.
  b[2] = static_cast<std::uint8_t>(p.Poll);
  b[3] = static_cast<std::uint8_t>(p.Precision);
  put32(&b[4], p.RootDelay);
  put32(&b[8], p.RootDispersion);
  put32(&b[12], p.ReferenceID);
  put64(&b[16], p.ReferenceTime);
  put64(&b[24], p.OriginTime);
  put64(&b[32], p.ReceiveTime);
  put64(&b[40], p.TransmitTime);
  return b;
}

base::Result<Packet> Decode(std::span<const std::uint8_t> buf) {
  // Checked before any read, as the fixed offsets below reach up to byte 47.
  if (buf.size() < PacketSize) return base::Error("ntp packet too short");
  const std::uint8_t* b = buf.data();
  Packet p;
  p.LiVnMode = b[0];
  p.Stratum = b[1];
  p.Poll = static_cast<std::int8_t>(b[2]);
  p.Precision = static_cast<std::int8_t>(b[3]);
  p.RootDelay = get32(b + 4);
  p.RootDispersion = get32(b + 8);
  p.ReferenceID = get32(b + 12);
  p.ReferenceTime = get64(b + 16);
  p.OriginTime = get64(b + 24);
  p.ReceiveTime = get64(b + 32);
  p.TransmitTime = get64(b + 40);
  return p;
}

std::uint64_t TimeToTimestamp(base::Instant t) {
  if (t.IsZero()) return 0;
  const WideTimestamp w = wide(t);
  // Tested on the wide form, because after wrapping a time before 1900 would look like a late one
  // in an era.
  if (w.secs < 0) return 0;  // before 1900
  return wrap(w);
}

base::Instant TimestampToTime(std::uint64_t ts) {
  if (ts == 0) return base::Instant();
  const std::uint64_t secs = ts >> 32;
  const std::uint64_t fraction = ts & 0xFFFFFFFFULL;
  // A 32-bit fraction times 10^9 stays below 2^62, so it cannot overflow; 0x80000000 gives
  // 500000000 ns.
  const std::uint64_t nsec = (fraction * 1000000000ULL) >> 32;
  return ntpEpoch.WallOnly().Add(static_cast<base::Duration>(secs) * base::Second +
                                 static_cast<base::Duration>(nsec));
}

std::uint64_t RequestTimestamp(base::Instant t) {
  const std::uint64_t ts = wrap(wide(t));
  return ts == 0 ? 1 : ts;
}

base::Instant TimestampToTimeNear(std::uint64_t ts, base::Instant pivot) {
  if (ts == 0) return base::Instant();
  const WideTimestamp p = wide(pivot);
  // Modulo 2^64, read as signed: the nearest era wins.
  const auto diff = static_cast<std::int64_t>(ts - wrap(p));
  // Adds the low half of the difference to the pivot's fraction in 64 bits so that the carry
  // survives: 0xC0000000 plus 0x80000000 carries one second and leaves 0x40000000. A negative
  // difference works too, since the shift below rounds down while its low half stays non-negative.
  const std::uint64_t fractions = std::uint64_t{p.fraction} + static_cast<std::uint32_t>(diff);
  const std::int64_t secs = p.secs + (diff >> 32) + static_cast<std::int64_t>(fractions >> 32);
  const std::int64_t unixSecs = secs + kEpochUnixSeconds;
  // Instants hold int64 nanoseconds since 1970: about 292 years either way.
  constexpr std::int64_t kMaxUnixSecs = INT64_MAX / base::Second - 1;
  // The limit sits one second inside the int64 range, which leaves room for the nanoseconds added
  // below.
  if (unixSecs > kMaxUnixSecs || unixSecs < -kMaxUnixSecs) return base::Instant();
  const std::uint64_t nsec = ((fractions & 0xFFFFFFFFULL) * 1000000000ULL) >> 32;
  return base::Instant::FromUnixNanos(unixSecs * base::Second + static_cast<std::int64_t>(nsec));
}

base::Duration ShortToDuration(std::uint32_t s) {
  const std::uint64_t secs = s >> 16;
  // The low 16 bits are the fraction: 0x00018000 is 1 s plus 500000000 ns.
  const std::uint64_t nsec = (static_cast<std::uint64_t>(s & 0xFFFF) * 1000000000ULL) >> 16;
  return static_cast<base::Duration>(secs) * base::Second + static_cast<base::Duration>(nsec);
}

std::string ReferenceIDString(std::uint8_t stratum, std::uint32_t refID) {
  std::uint8_t b[4];
  put32(b, refID);
  std::string out;
  if (stratum <= 1) {
    // For example 0x47505300 gives "GPS.", its zero byte shown as a dot.
    for (std::uint8_t c : b) out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    return out;
  }
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += itoa(b[i]);
  }
  return out;
}

std::string itoa(std::int64_t v) {
  if (v == 0) return "0";
  // The magnitude in unsigned arithmetic, so the most negative value works.
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // An int64 magnitude has at most 19 digits. They are produced lowest first, so 120 is stored as
  // 0, 2, 1 and copied out backwards.
  char digits[24];
  int n = 0;
  while (mag > 0) {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  }
  std::string out;
  if (v < 0) out += '-';
  while (n > 0) out += digits[--n];
  return out;
}

}  // namespace horolin::ntp
