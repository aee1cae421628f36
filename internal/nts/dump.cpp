/*
 * Turns an NTS session's names, key exchange time, two keys and cookies into line-based text and
 * back, and derives a file name for it. The encoder writes a magic line, then one "key value" line
 * per item, with binary values in lowercase hex. The decoder requires the magic line first but
 * takes the rest in whatever order they come, and returns an error on the first line it cannot
 * accept. No state is kept between calls.
 */
#include "internal/nts/dump.h"

#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace horolin::nts {

namespace {

constexpr std::string_view kMagic = "horolin-nts 1";
// Counted in decoded bytes, so a cookie value may run to 2048 hex digits.
constexpr std::size_t kMaxDumpCookie = 1024;
// The time of a key exchange: from 1970 to about 2262, what an Instant holds
// with room for the engine's arithmetic.
constexpr std::int64_t kMaxDumpTime = std::int64_t{1} << 62;

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Accepts lowercase digits only, as hex() writes them: "af" gives 10 * 16 + 15 = 175. Empty input
// succeeds with empty output, so callers check the length themselves. On a bad digit, out keeps
// the bytes decoded so far.
bool unhex(std::string_view s, Bytes& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

bool key(std::string_view s, SIVKey& k) {
  Bytes b;
  // The exact length must hold before the memcpy, which reads k.size() bytes from b.
  if (!unhex(s, b) || b.size() != k.size()) return false;
  std::memcpy(k.data(), b.data(), k.size());
  return true;
}

}  // namespace

std::string EncodeDump(const Dump& d) {
  std::string out(kMagic);
  out += "\nname " + d.name + "\nke " + d.ke + "\nntp " + d.ntp + "\n";
  if (!d.server.empty()) out += "server " + d.server + "\n";
  out += base::Sprintf("time %lld\n", static_cast<long long>(d.keUnixNanos));
  out += "c2s " + hex(d.c2s) + "\ns2c " + hex(d.s2c) + "\n";
  for (const Bytes& c : d.cookies) out += "cookie " + hex(c) + "\n";
  return out;
}

base::Result<Dump> DecodeDump(std::string_view text) {
  Dump d;
  bool haveC2S = false, haveS2C = false, haveTime = false;
  std::size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // Each line must end in a newline, so text cut off in mid-line is refused.
    if (end == std::string_view::npos) return base::Errorf("truncated");
    const std::string_view l = text.substr(pos, end - pos);
    pos = end + 1;
    if (line++ == 0) {
      if (l != kMagic) return base::Errorf("not an NTS dump");
      continue;
    }
    const std::size_t sp = l.find(' ');
    if (sp == std::string_view::npos) return base::Errorf("malformed line %d", line);
    // Split at the first space only, so a value may itself contain spaces.
    const std::string_view k = l.substr(0, sp), v = l.substr(sp + 1);
    if (k == "name") {
      d.name = std::string(v);
    } else if (k == "ke") {
      d.ke = std::string(v);
    } else if (k == "ntp") {
      d.ntp = std::string(v);
    } else if (k == "server") {
      d.server = std::string(v);
    } else if (k == "time") {
      char* endp = nullptr;
      const std::string s(v);
      d.keUnixNanos = std::strtoll(s.c_str(), &endp, 10);
      // Without the empty test, a missing number would pass as 0. Numbers too large for strtoll
      // come back as its maximum, which is above kMaxDumpTime.
      if (s.empty() || *endp != '\0' || d.keUnixNanos < 0 || d.keUnixNanos > kMaxDumpTime) {
        return base::Errorf("malformed time");
      }
      haveTime = true;
    } else if (k == "c2s") {
      if (!key(v, d.c2s)) return base::Errorf("malformed key");
      haveC2S = true;
    } else if (k == "s2c") {
      if (!key(v, d.s2c)) return base::Errorf("malformed key");
      haveS2C = true;
    } else if (k == "cookie") {
      Bytes c;
      if (!unhex(v, c) || c.empty() || c.size() > kMaxDumpCookie) return base::Errorf("malformed cookie");
      d.cookies.push_back(std::move(c));
    } else {
      return base::Errorf("malformed line %d", line);
    }
  }
  if (line == 0) return base::Errorf("not an NTS dump");
  // The server line and the cookies are optional.
  if (!haveC2S || !haveS2C || !haveTime || d.name.empty() || d.ke.empty() || d.ntp.empty()) {
    return base::Errorf("incomplete");
  }
  return d;
}

// Address "::1" with name "a.b" gives "a.b___1.nts".
std::string DumpFileName(std::string_view name, std::string_view address) {
  std::string out;
  for (std::string_view part : {name, std::string_view("_"), address}) {
    for (char c : part) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-';
      out += keep ? c : '_';
    }
  }
  return out + ".nts";
}

}  // namespace horolin::nts
