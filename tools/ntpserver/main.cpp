// horolin-testserver: a small NTP server for the project's own tests. It
// binds one IPv4 address (a loopback address in every test) and answers each
// client request in server mode, with a clock offset, stratum, reference
// identifier, leap indicator and root values chosen on the command line, and
// with a fault chosen per reply from a list that repeats.
//
// Faults: ok, drop (no reply), short (47 bytes), mode (mode 5), origin (an
// origin that is not the request's), zeroorigin, zerorecv, zeroxmit, port
// (the reply comes from another source port).
//
// It prints "listening on <addr>:<port>" when ready and one line per request.
//
// Under Wine, horolin-testserver.exe asked for 127.0.0.x (x > 1) gets a
// socket on 0.0.0.0 that answers from 127.0.0.1, which takes port 123 from
// every other test and fails the client's source check; Wine runs use the
// host build (horolin-testserver-native in the Windows tree) instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/ntp/packet.h"
#include "tools/ntpserver/udp.h"

namespace horolin::tools {
namespace {

constexpr const char* kUsage =
    "usage: horolin-testserver -addr 127.0.0.x [-port 123] [-offset seconds] [-stratum n]\n"
    "         [-refid text|a.b.c.d] [-leap n] [-rootdelay seconds] [-rootdisp seconds]\n"
    "         [-delay seconds] [-faults f1,f2,...] [-duration seconds]\n"
    "faults: ok drop short mode origin zeroorigin zerorecv zeroxmit port\n";

struct Options {
  std::string addr;
  unsigned port = 123;
  double offsetSec = 0;
  unsigned stratum = 1;
  std::string refid = "TEST";
  unsigned leap = 0;
  double rootDelaySec = 0;
  double rootDispSec = 0;
  double delaySec = 0;
  std::vector<std::string> faults{"ok"};
  double durationSec = 0;  // 0: until killed
};

void out(const std::string& line) {
  base::Stdout()->Write(line + "\n");
}

[[noreturn]] void usageExit(const std::string& why) {
  base::Stderr()->Write("horolin-testserver: " + why + "\n" + kUsage);
  std::exit(2);
}

double parseDouble(const std::string& name, const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0') usageExit("bad value for -" + name + ": " + v);
  return d;
}

unsigned parseUnsigned(const std::string& name, const std::string& v, unsigned max) {
  char* end = nullptr;
  const unsigned long u = std::strtoul(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || u > max) usageExit("bad value for -" + name + ": " + v);
  return static_cast<unsigned>(u);
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) == 0) name.erase(0, 1);
    if (name.empty() || name[0] != '-') usageExit("unexpected argument " + name);
    name.erase(0, 1);
    std::string value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= argc) usageExit("-" + name + " needs a value");
      value = argv[++i];
    }
    if (name == "addr") o.addr = value;
    else if (name == "port") o.port = parseUnsigned(name, value, 65535);
    else if (name == "offset") o.offsetSec = parseDouble(name, value);
    else if (name == "stratum") o.stratum = parseUnsigned(name, value, 255);
    else if (name == "refid") o.refid = value;
    else if (name == "leap") o.leap = parseUnsigned(name, value, 3);
    else if (name == "rootdelay") o.rootDelaySec = parseDouble(name, value);
    else if (name == "rootdisp") o.rootDispSec = parseDouble(name, value);
    else if (name == "delay") o.delaySec = parseDouble(name, value);
    else if (name == "duration") o.durationSec = parseDouble(name, value);
    else if (name == "faults") o.faults = splitComma(value);
    else usageExit("unknown flag -" + name);
  }
  if (o.addr.empty()) usageExit("-addr is required");
  static const char* known[] = {"ok",     "drop",       "short",    "mode", "origin",
                                "zeroorigin", "zerorecv", "zeroxmit", "port"};
  for (const auto& f : o.faults) {
    bool found = false;
    for (const char* k : known) found = found || f == k;
    if (!found) usageExit("unknown fault " + f);
  }
  return o;
}

// A dotted quad, or up to four characters (a reference clock name).
std::uint32_t parseRefID(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
      c < 256 && d < 256) {
    return (a << 24) | (b << 16) | (c << 8) | d;
  }
  std::uint32_t id = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    id = (id << 8) | (k < s.size() ? static_cast<unsigned char>(s[k]) : 0u);
  }
  return id;
}

std::uint32_t toShort(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<std::uint32_t>(seconds * 65536.0);
}

int run(const Options& o) {
  auto sock = BindUDP(o.addr, static_cast<std::uint16_t>(o.port));
  if (!sock) {
    base::Stderr()->Write("horolin-testserver: " + sock.error().Message() + "\n");
    return 1;
  }
  // The "port" fault answers from a second socket on the same address.
  auto other = BindUDP(o.addr, 0);
  if (!other) {
    base::Stderr()->Write("horolin-testserver: " + other.error().Message() + "\n");
    return 1;
  }
  auto clock = base::SystemClock();
  const auto offset = static_cast<base::Duration>(o.offsetSec * 1e9);
  const auto replyDelay = static_cast<base::Duration>(o.delaySec * 1e9);
  const std::uint32_t refid = parseRefID(o.refid);
  const base::Instant start = clock->Now();
  out(base::Sprintf("listening on %s:%u", o.addr.c_str(), o.port));
  std::uint64_t served = 0;
  for (;;) {
    if (o.durationSec > 0 && clock->Now() - start > static_cast<base::Duration>(o.durationSec * 1e9)) {
      out("duration over, exiting");
      return 0;
    }
    std::uint8_t buf[512];
    PeerAddr from;
    auto n = (*sock)->ReceiveFrom(buf, sizeof buf, from, 200);
    // The server's clock runs offset ahead of the machine's.
    const base::Instant recvTime = clock->Now().WallOnly() + offset;
    if (!n) {
      out("receive: " + n.error().Message());
      continue;
    }
    if (from.len == 0) continue;
    auto req = ntp::Decode(std::span<const std::uint8_t>(buf, *n));
    if (!req || req->Mode() != ntp::ModeClient) {
      out("ignored datagram from " + from.text);
      continue;
    }
    const std::string& fault = o.faults[served % o.faults.size()];
    ++served;
    ntp::Packet resp;
    resp.SetLeap(static_cast<ntp::LeapIndicator>(o.leap));
    resp.SetVersion(req->Version() == 0 ? 4 : req->Version());
    resp.SetMode(fault == "mode" ? ntp::ModeBroadcast : ntp::ModeServer);
    resp.Stratum = static_cast<std::uint8_t>(o.stratum);
    resp.Poll = req->Poll;
    resp.Precision = -20;
    resp.RootDelay = toShort(o.rootDelaySec);
    resp.RootDispersion = toShort(o.rootDispSec);
    resp.ReferenceID = refid;
    resp.ReferenceTime = ntp::TimeToTimestamp(recvTime + (-16 * base::Second));
    resp.OriginTime = req->TransmitTime;
    if (fault == "origin") resp.OriginTime = req->TransmitTime ^ 0x0000000100000000ULL;
    if (fault == "zeroorigin") resp.OriginTime = 0;
    resp.ReceiveTime = fault == "zerorecv" ? 0 : ntp::TimeToTimestamp(recvTime);
    // The reply delay lies outside the server's own receive-to-transmit
    // time, so the client measures it as round-trip delay.
    const base::Instant xmitTime = clock->Now().WallOnly() + offset;
    resp.TransmitTime = fault == "zeroxmit" ? 0 : ntp::TimeToTimestamp(xmitTime);
    if (replyDelay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(replyDelay));
    out(base::Sprintf("request %llu from %s: %s", static_cast<unsigned long long>(served),
                      from.text.c_str(), fault.c_str()));
    if (fault == "drop") continue;
    const auto bytes = ntp::Encode(resp);
    const std::size_t len = fault == "short" ? bytes.size() - 1 : bytes.size();
    BoundSocket& via = fault == "port" ? **other : **sock;
    if (auto st = via.SendTo(bytes.data(), len, from); !st) out("send: " + st.error().Message());
  }
}

}  // namespace
}  // namespace horolin::tools

int main(int argc, char** argv) {
  return horolin::tools::run(horolin::tools::parseArgs(argc, argv));
}
