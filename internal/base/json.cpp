#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace horolin::base {

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s, i, len);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(r));
        } else if (r == kRuneError) {
          AppendRune(out, r);  // also the replacement for an invalid byte
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string JSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "null";
  return std::string(buf, end);
}

std::string SecondsText(Duration d) {
  // The magnitude as unsigned, so that the most negative Duration works too.
  const bool negative = d < 0;
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  const std::uint64_t secs = mag / 1000000000u;
  std::uint64_t frac = mag % 1000000000u;
  std::string out = negative ? "-" : "";
  out += std::to_string(secs);
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) frac /= 10, --digits;
    out += Sprintf(".%0*llu", digits, static_cast<unsigned long long>(frac));
  }
  return out;
}

std::string UTCText(Instant t) {
  if (t.IsZero()) return "";
  const CivilTime c = ToUTC(t);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                 c.second, c.nanosecond / 1000000);
}

}  // namespace horolin::base
