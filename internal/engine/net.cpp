/*
 * Turns address text into IPAddr values and back, and resolves "host:port" to an endpoint. Both
 * parsers fill the same 16-byte form, so an IPv4 address compares equal to its IPv4-mapped
 * spelling and later code needs one type only. ResolveUDP ties the parts together: it splits the
 * text, checks the port, tries the host as a literal and asks the resolver only when that fails.
 * Malformed input comes back as an empty optional or an error.
 */
#include "internal/engine/net.h"

#include <charconv>

#include "internal/base/format.h"

namespace horolin::engine {

namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal, exactly four parts of 0-255 without leading zeros.
bool parseV4(std::string_view s, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t j = i;
    int v = 0;
    // Reads at most four digits: enough to notice a part that is too long, and few enough that v
    // cannot overflow. "1234" stops with digits at 4 and is rejected below.
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 4) {
      v = v * 10 + (s[j] - '0');
      ++j;
    }
    const std::size_t digits = j - i;
    if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && s[i] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (j >= s.size() || s[j] != '.') return false;
      ++j;
    }
    i = j;
  }
  return i == s.size();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills b from the left and notes where "::" stood; the groups after it are moved to the end once
// their number is known. ip is written only on success.
bool parseV6(std::string_view s, IPAddr& ip) {
  std::array<std::uint8_t, 16> b{};
  int n = 0;          // bytes filled
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      ip.bytes = b;
      return true;
    }
  }
  while (n < 16) {
    // A trailing dotted IPv4 part fills the last four bytes.
    std::size_t end = s.find(':', i);
    const std::string_view field = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (field.find('.') != std::string_view::npos) {
      // The dotted part must be the last field and needs four free bytes.
      if (end != std::string_view::npos || n > 12) return false;
      std::uint8_t v4[4];
      if (!parseV4(field, v4)) return false;
      for (int k = 0; k < 4; ++k) b[n++] = v4[k];
      i = s.size();
      break;
    }
    if (field.empty() || field.size() > 4) return false;
    int v = 0;
    for (char c : field) {
      const int d = hexDigit(c);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    b[n++] = static_cast<std::uint8_t>(v >> 8);
    b[n++] = static_cast<std::uint8_t>(v);
    i += field.size();
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (i != s.size()) return false;
  if (ellipsis >= 0) {
    // "::" stands for at least one zero group.
    if (n > 14) return false;
    const int shift = 16 - n;
    // Copies from the highest byte down, because source and target may overlap. For "fe80::1", n
    // is 4, ellipsis 2 and shift 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13 are
    // zeroed.
    for (int k = n - 1; k >= ellipsis; --k) b[k + shift] = b[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) b[k] = 0;
  } else if (n != 16) {
    return false;
  }
  ip.bytes = b;
  return true;
}

}  // namespace

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  for (std::size_t k = 0; k < kV4Prefix.size(); ++k) ip.bytes[k] = kV4Prefix[k];
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

bool IPAddr::Is4() const {
  for (std::size_t k = 0; k < kV4Prefix.size(); ++k) {
    if (bytes[k] != kV4Prefix[k]) return false;
  }
  return true;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    std::uint8_t v4[4];
    if (!parseV4(text, v4)) return std::nullopt;
    return IPAddr::V4(v4[0], v4[1], v4[2], v4[3]);
  }
  IPAddr ip;
  if (!parseV6(text, ip)) return std::nullopt;
  return ip;
}

std::string FormatIP(const IPAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.Is4()) return base::Sprintf("%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  unsigned g[8];
  for (int k = 0; k < 8; ++k) g[k] = (unsigned{b[2 * k]} << 8) | b[2 * k + 1];
  // The longest run of zero groups (two or more), the first one on a tie.
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    // The strict comparison keeps the earlier of two equal runs. 1:0:0:2:0:0:0:3 has runs of two
    // and three, and is written as 1:0:0:2::3.
    if (e - k > bestLen && e - k >= 2) {
      bestStart = k;
      bestLen = e - k;
    }
    k = e;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      // One less than the run, since the loop's own ++k steps over its last group.
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", g[k]);
  }
  return out;
}

base::Result<HostPort> SplitHostPort(std::string_view text) {
  const std::string quoted(text);
  auto fail = [&](const char* why) { return base::Errorf("address %s: %s", quoted.c_str(), why); };
  const std::size_t last = text.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    // The colon right after the bracket must also be the last one in the text; in "[::1]:123" both
    // are at index 5. Reading text[close + 1] is in range because the check above has ruled out a
    // bracket at the end.
    if (close + 1 != last) {
      return fail(text[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    host = text.substr(1, close - 1);
    if (text.substr(1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (text.substr(close + 1).find(']') != std::string_view::npos) {
      return fail("unexpected ']' in address");
    }
  } else {
    host = text.substr(0, last);
    // A bare "::1:123" is refused, as nothing shows where the host ends.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(text.substr(last + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

base::Result<UDPEndpoint> ResolveUDP(Resolver& resolver, std::string_view hostPort,
                                     const base::Cancellation& cancel) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return hp.error();
  unsigned port = 0;
  const std::string& p = hp->port;
  const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first non-digit, so ptr must reach the end to refuse "123x". A number
  // too big for unsigned sets ec, and 65536 fails the range test; 0 is accepted.
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || port > 65535) {
    return base::Errorf("address %s: invalid port", std::string(hostPort).c_str());
  }
  UDPEndpoint ep;
  ep.port = static_cast<std::uint16_t>(port);
  if (auto ip = ParseIP(hp->host)) {
    ep.ip = *ip;
    return ep;
  }
  auto ips = resolver.LookupIP(cancel, hp->host);
  if (!ips) return ips.error();
  // A lookup can succeed with an empty list, and front() below needs at least one entry.
  if (ips->empty()) return base::Errorf("lookup %s: no such host", hp->host.c_str());
  ep.ip = ips->front();
  for (const IPAddr& ip : *ips) {
    if (ip.Is4()) {
      ep.ip = ip;
      break;
    }
  }
  return ep;
}

}  // namespace horolin::engine
