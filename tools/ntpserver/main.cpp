// horolin-testserver: a small NTP server for the project's own tests. It
// binds one IPv4 address (a loopback address in every test) and answers each
// client request in server mode, with a clock offset, stratum, reference
// identifier, leap indicator and root values chosen on the command line, and
// with a fault chosen per request from a list that repeats.
//
// A fault is one or more parts joined by "+". The last reply part says what
// the answer itself is:
//   ok, drop (no reply), short (47 bytes), mode (mode 5), origin (an origin
//   that is not the request's), zeroorigin, zerorecv, zeroxmit, port (the
//   reply comes from another source port), otheraddr (from -otheraddr),
//   leap3, stratum16, kiss-CODE (stratum 0 with that kiss code), backwards
//   (transmitted 2^30 s before it was received), turnaround (received 2^30 s
//   before and transmitted 2^30 s after the true time), allones (every
//   timestamp all ones), allonestimes (the same but for the origin, which
//   is the request's, so that the reply passes the origin check),
//   rootdelay and rootdisp (all ones).
// -leapat T with -leap 1 or 2 makes the server keep a leap second: it
// announces the leap (indicator 1 or 2) until its clock reaches T, a UTC
// midnight in Unix seconds (for a deletion, T - 1), then its clock jumps
// back by one second (forward for a deletion) and it announces nothing.
// The abusive parts come before it (dup also after it), to the client's port:
//   random (one datagram of random bytes, 0 to 1500 of them), lengths (random
//   bytes in every length from 0 to 1500), flood (300 well-formed replies
//   1000 s ahead with origins that are not the request's), dup (the reply to
//   the previous request twice before the answer, the answer twice after).
//   The answer follows random, lengths or flood after a pause of 100 ms.
// For example "lengths+flood+dup+kiss-DENY", or "flood+ok" for an honest
// server behind a flood.
//
// With -ntscert and -ntskey it speaks NTS as well (tools/ntpserver/nts.h):
// the key exchange on -ntsaddr:-ntsport (127.0.0.1:4460), whose answer points
// the client at -addr (and at -port when it is not 123); a request with NTS
// fields is answered only when its cookie and authenticator hold, a plain one
// as before. NTS adds the reply parts badcookie, badauth, baduid and noauth,
// and -ntsfaults for the key exchange. With -ntsrekey N the cookie key
// changes after N authenticated answers, and from then on a request whose
// cookie the server cannot open is dropped without a NAK (as a server that
// lost its keys does).
//
// It prints "listening on <addr>:<port>" when ready (after "nts-ke listening
// on <addr>:<port>" with NTS) and one line per request; with NTS each request
// line ends in "(nts)", "(plain)" or "(nts: <why it got no answer>)", and
// each key exchange has a line "ke <n> from <addr>:<port>: <fault>: <result>".
// The new cookie key of -ntsrekey has the line "cookie key changed".
//
// Under Wine, horolin-testserver.exe asked for 127.0.0.x (x > 1) gets a
// socket on 0.0.0.0 that answers from 127.0.0.1, which takes port 123 from
// every other test and fails the client's source check; Wine runs use the
// host build (horolin-testserver-native in the Windows tree) instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/ntp/packet.h"
#include "tools/ntpserver/nts.h"
#include "tools/ntpserver/udp.h"

namespace horolin::tools {
namespace {

constexpr const char* kUsage =
    "usage: horolin-testserver -addr 127.0.0.x [-port 123] [-offset seconds] [-stratum n]\n"
    "         [-refid text|a.b.c.d] [-leap n] [-rootdelay seconds] [-rootdisp seconds]\n"
    "         [-delay seconds] [-faults f1,f2,...] [-otheraddr 127.0.0.y] [-seed n]\n"
    "         [-leapat unix-seconds (with -leap 1|2)]\n"
    "         [-duration seconds] [-ntscert file -ntskey file [-ntsaddr 127.0.0.1]\n"
    "         [-ntsport 4460] [-ntsfaults f1,f2,...] [-ntsrekey n]]\n"
    "faults: parts joined by +; replies: ok drop short mode origin zeroorigin zerorecv\n"
    "         zeroxmit port otheraddr leap3 stratum16 kiss-CODE backwards turnaround\n"
    "         allones allonestimes rootdelay rootdisp; before the reply: random lengths flood dup;\n"
    "         with NTS: badcookie badauth baduid noauth\n"
    "nts faults: ok noalpn noaead error\n";

constexpr const char* kReplies[] = {"ok",         "drop",     "short",      "mode",     "origin",
                                    "zeroorigin", "zerorecv", "zeroxmit",   "port",     "otheraddr",
                                    "leap3",      "stratum16", "backwards", "turnaround", "allones",
                                    "allonestimes", "rootdelay", "rootdisp"};
constexpr const char* kAbuses[] = {"random", "lengths", "flood", "dup"};
constexpr std::size_t kMaxJunk = 1500;
constexpr int kFloodReplies = 300;
constexpr base::Duration kFloodAhead = 1000 * base::Second;
constexpr std::chrono::milliseconds kAfterAbuse{100};
constexpr base::Duration kFarOff = (std::int64_t{1} << 30) * base::Second;  // about 34 years

struct Options {
  std::string addr;
  unsigned port = 123;
  double offsetSec = 0;
  unsigned stratum = 1;
  std::string refid = "TEST";
  unsigned leap = 0;
  std::int64_t leapAt = 0;  // -leapat: a leap second ends at this midnight (0: none)
  double rootDelaySec = 0;
  double rootDispSec = 0;
  double delaySec = 0;
  std::vector<std::string> faults{"ok"};
  std::string otherAddr;
  unsigned seed = 1;
  double durationSec = 0;  // 0: until killed
  std::string ntsCert, ntsKey, ntsAddr = "127.0.0.1";
  unsigned ntsPort = 4460;
  std::vector<std::string> ntsFaults{"ok"};
  unsigned ntsRekey = 0;  // 0: the cookie key never changes
};

// One entry of -faults: the abusive parts in order and the reply.
struct Plan {
  std::vector<std::string> abuses;
  bool dup = false;
  std::string reply = "ok";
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

std::vector<std::string> splitString(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(sep, start);
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::vector<std::string> splitComma(const std::string& s) { return splitString(s, ','); }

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
    else if (name == "leapat") o.leapAt = static_cast<std::int64_t>(parseDouble(name, value));
    else if (name == "rootdelay") o.rootDelaySec = parseDouble(name, value);
    else if (name == "rootdisp") o.rootDispSec = parseDouble(name, value);
    else if (name == "delay") o.delaySec = parseDouble(name, value);
    else if (name == "duration") o.durationSec = parseDouble(name, value);
    else if (name == "faults") o.faults = splitComma(value);
    else if (name == "otheraddr") o.otherAddr = value;
    else if (name == "seed") o.seed = parseUnsigned(name, value, 0xFFFFFFFFu);
    else if (name == "ntscert") o.ntsCert = value;
    else if (name == "ntskey") o.ntsKey = value;
    else if (name == "ntsaddr") o.ntsAddr = value;
    else if (name == "ntsport") o.ntsPort = parseUnsigned(name, value, 65535);
    else if (name == "ntsfaults") o.ntsFaults = splitComma(value);
    else if (name == "ntsrekey") o.ntsRekey = parseUnsigned(name, value, 0xFFFFFFFFu);
    else usageExit("unknown flag -" + name);
  }
  if (o.addr.empty()) usageExit("-addr is required");
  if (o.leapAt != 0 && o.leap != 1 && o.leap != 2) usageExit("-leapat needs -leap 1 or -leap 2");
  if (o.ntsCert.empty() != o.ntsKey.empty()) usageExit("-ntscert and -ntskey go together");
  if (o.ntsRekey != 0 && o.ntsCert.empty()) usageExit("-ntsrekey needs -ntscert");
  for (const std::string& f : o.ntsFaults) {
    bool known = false;
    for (const char* k : kKEFaults) known = known || f == k;
    if (!known) usageExit("unknown nts fault " + f);
  }
  return o;
}

bool isKiss(const std::string& part) {
  return part.size() > 5 && part.size() <= 9 && part.rfind("kiss-", 0) == 0;
}

Plan parsePlan(const Options& o, const std::string& fault) {
  Plan plan;
  for (const std::string& part : splitString(fault, '+')) {
    bool abuse = false, reply = isKiss(part), ntsReply = false;
    for (const char* k : kAbuses) abuse = abuse || part == k;
    for (const char* k : kReplies) reply = reply || part == k;
    for (const char* k : kNTSReplies) ntsReply = ntsReply || part == k;
    if (ntsReply && o.ntsCert.empty()) usageExit("fault " + part + " needs -ntscert");
    reply = reply || ntsReply;
    if (part == "dup") {
      plan.dup = true;
    } else if (abuse) {
      plan.abuses.push_back(part);
    } else if (reply) {
      plan.reply = part;
    } else {
      usageExit("unknown fault " + part);
    }
  }
  if (plan.reply == "otheraddr" && o.otherAddr.empty()) usageExit("otheraddr needs -otheraddr");
  return plan;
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

// Sends a datagram, saying so only when it fails.
void send(BoundSocket& via, const std::vector<std::uint8_t>& d, const PeerAddr& to) {
  if (auto st = via.SendTo(d.data(), d.size(), to); !st) out("send: " + st.error().Message());
}

std::vector<std::uint8_t> randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> d(n);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  return d;
}

std::vector<std::uint8_t> encoded(const ntp::Packet& p) {
  const auto b = ntp::Encode(p);
  return {b.begin(), b.end()};
}

// Paces a burst, so that even a slow client (under Wine, say) drains its
// receive buffer and the answer behind the burst still arrives.
void pace(std::size_t sent) {
  if (sent % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The abusive datagrams of one part, to the client's port.
void abuse(const std::string& part, BoundSocket& sock, const PeerAddr& to, std::mt19937_64& rng,
           const ntp::Packet& answer) {
  if (part == "random") {
    send(sock, randomBytes(rng, rng() % (kMaxJunk + 1)), to);
  } else if (part == "lengths") {
    for (std::size_t n = 0; n <= kMaxJunk; ++n) {
      send(sock, randomBytes(rng, n), to);
      pace(n);
    }
  } else if (part == "flood") {
    for (int i = 0; i < kFloodReplies; ++i) {
      ntp::Packet liar = answer;
      liar.SetLeap(ntp::LeapNoWarning);
      liar.Stratum = 1;
      liar.RootDelay = liar.RootDispersion = 0;
      liar.OriginTime = rng() | 1;
      liar.ReceiveTime += static_cast<std::uint64_t>(base::Seconds(kFloodAhead)) << 32;
      liar.TransmitTime = liar.ReceiveTime;
      send(sock, encoded(liar), to);
      pace(static_cast<std::size_t>(i));
    }
  }
}

int run(const Options& o) {
  std::vector<Plan> plans;
  for (const auto& f : o.faults) plans.push_back(parsePlan(o, f));
  auto sock = BindUDP(o.addr, static_cast<std::uint16_t>(o.port));
  if (!sock) {
    base::Stderr()->Write("horolin-testserver: " + sock.error().Message() + "\n");
    return 1;
  }
  // The "port" fault answers from a second socket on the same address,
  // "otheraddr" from one on the other address.
  auto other = BindUDP(o.addr, 0);
  if (!other) {
    base::Stderr()->Write("horolin-testserver: " + other.error().Message() + "\n");
    return 1;
  }
  std::unique_ptr<BoundSocket> elsewhere;
  if (!o.otherAddr.empty()) {
    auto e = BindUDP(o.otherAddr, 0);
    if (!e) {
      base::Stderr()->Write("horolin-testserver: " + e.error().Message() + "\n");
      return 1;
    }
    elsewhere = std::move(*e);
  }
  std::unique_ptr<NTSServer> nts;
  if (!o.ntsCert.empty()) {
    NTSOptions no;
    no.certFile = o.ntsCert;
    no.keyFile = o.ntsKey;
    no.keAddr = o.ntsAddr;
    no.kePort = static_cast<std::uint16_t>(o.ntsPort);
    no.ntpServer = o.addr;
    if (o.port != 123) no.ntpPort = static_cast<std::uint16_t>(o.port);
    no.keFaults = o.ntsFaults;
    auto started = NTSServer::Start(no, out);
    if (!started) {
      base::Stderr()->Write("horolin-testserver: " + started.error().Message() + "\n");
      return 1;
    }
    nts = std::move(*started);
    out(base::Sprintf("nts-ke listening on %s:%u", o.ntsAddr.c_str(), o.ntsPort));
  }
  std::mt19937_64 rng(o.seed);
  auto clock = base::SystemClock();
  const auto offset = static_cast<base::Duration>(o.offsetSec * 1e9);
  const auto replyDelay = static_cast<base::Duration>(o.delaySec * 1e9);
  const std::uint32_t refid = parseRefID(o.refid);
  const base::Instant start = clock->Now();
  // The server's clock, offset ahead of the machine's, and after a leap
  // second of -leapat a second back (or on) from there.
  const int leapSign = o.leapAt == 0 ? 0 : o.leap == 1 ? 1 : -1;
  const base::Instant leapSecond =
      base::Instant::FromUnixNanos(o.leapAt * base::Second - (leapSign < 0 ? base::Second : 0));
  const auto serverNow = [&] {
    const base::Instant t = clock->Now().WallOnly() + offset;
    if (leapSign == 0 || t.Before(leapSecond)) return t;
    return t + (-leapSign * base::Second);
  };
  // Announced until the clock jumps.
  const auto leapAnnounced = [&] {
    if (leapSign == 0) return static_cast<ntp::LeapIndicator>(o.leap);
    const base::Instant t = clock->Now().WallOnly() + offset;
    return static_cast<ntp::LeapIndicator>(t.Before(leapSecond) ? o.leap : 0);
  };
  out(base::Sprintf("listening on %s:%u", o.addr.c_str(), o.port));
  std::uint64_t served = 0;
  std::uint64_t ntsAnswered = 0;
  bool rekeyed = false;  // -ntsrekey has changed the cookie key
  std::optional<std::vector<std::uint8_t>> previous;  // the last answer sent
  for (;;) {
    if (o.durationSec > 0 && clock->Now() - start > static_cast<base::Duration>(o.durationSec * 1e9)) {
      out("duration over, exiting");
      return 0;
    }
    std::uint8_t buf[2048];  // room for an NTS request with its placeholders
    PeerAddr from;
    auto n = (*sock)->ReceiveFrom(buf, sizeof buf, from, 200);
    // The server's clock runs offset ahead of the machine's.
    const base::Instant recvTime = serverNow();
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
    NTSRequest ntsReq;
    std::string ntsNote;
    if (nts) {
      ntsReq = nts->Examine(std::span<const std::uint8_t>(buf, *n));
      ntsNote = ntsReq.kind == NTSRequest::kPlain   ? " (plain)"
                : ntsReq.kind == NTSRequest::kValid ? " (nts)"
                : ntsReq.kind == NTSRequest::kBadCookie
                    ? " (nts: " + ntsReq.why + (rekeyed ? ", dropped)" : ", a NAK)")
                                                        : " (nts: " + ntsReq.why + ")";
    }
    const std::string& fault = o.faults[served % o.faults.size()];
    const Plan& plan = plans[served % plans.size()];
    const std::string& reply = plan.reply;
    ++served;
    ntp::Packet resp;
    resp.SetLeap(reply == "leap3" ? ntp::LeapNotInSync : leapAnnounced());
    resp.SetVersion(req->Version() == 0 ? 4 : req->Version());
    resp.SetMode(reply == "mode" ? ntp::ModeBroadcast : ntp::ModeServer);
    resp.Stratum = static_cast<std::uint8_t>(reply == "stratum16" ? 16 : o.stratum);
    resp.Poll = req->Poll;
    resp.Precision = -20;
    resp.RootDelay = reply == "rootdelay" ? 0xFFFFFFFF : toShort(o.rootDelaySec);
    resp.RootDispersion = reply == "rootdisp" ? 0xFFFFFFFF : toShort(o.rootDispSec);
    resp.ReferenceID = refid;
    if (isKiss(reply)) {
      resp.SetLeap(ntp::LeapNotInSync);
      resp.Stratum = 0;
      resp.ReferenceID = parseRefID(reply.substr(5));
    }
    resp.ReferenceTime = ntp::TimeToTimestamp(recvTime + (-16 * base::Second));
    resp.OriginTime = req->TransmitTime;
    if (reply == "origin") resp.OriginTime = req->TransmitTime ^ 0x0000000100000000ULL;
    if (reply == "zeroorigin") resp.OriginTime = 0;
    base::Instant received = recvTime;
    if (reply == "turnaround") received = received + (-kFarOff);
    resp.ReceiveTime = reply == "zerorecv" ? 0 : ntp::TimeToTimestamp(received);
    // The reply delay lies outside the server's own receive-to-transmit
    // time, so the client measures it as round-trip delay.
    base::Instant xmitTime = serverNow();
    if (reply == "backwards") xmitTime = received + (-kFarOff);
    if (reply == "turnaround") xmitTime = xmitTime + kFarOff;
    resp.TransmitTime = reply == "zeroxmit" ? 0 : ntp::TimeToTimestamp(xmitTime);
    if (reply == "allones") {
      resp.ReferenceTime = resp.OriginTime = resp.ReceiveTime = resp.TransmitTime = ~0ULL;
    }
    if (reply == "allonestimes") resp.ReferenceTime = resp.ReceiveTime = resp.TransmitTime = ~0ULL;
    if (replyDelay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(replyDelay));
    out(base::Sprintf("request %llu from %s: %s%s", static_cast<unsigned long long>(served),
                      from.text.c_str(), fault.c_str(), ntsNote.c_str()));
    // A request that fails its own checks gets no answer at all, nor, after
    // a new cookie key, one whose cookie does not open.
    if (ntsReq.kind == NTSRequest::kMalformed || ntsReq.kind == NTSRequest::kBadAuth) continue;
    if (rekeyed && ntsReq.kind == NTSRequest::kBadCookie) continue;
    for (const std::string& part : plan.abuses) abuse(part, **sock, from, rng, resp);
    if (plan.dup && previous) {
      for (int i = 0; i < 2; ++i) send(**sock, *previous, from);
    }
    // A client that reads slowly (Wine, a loaded machine) has a full receive
    // buffer by now, which would drop the answer: a pause lets it make room.
    if (!plan.abuses.empty()) std::this_thread::sleep_for(kAfterAbuse);
    // An honest answer behind the abuse says when it really leaves.
    if (!plan.abuses.empty() && reply == "ok") {
      resp.TransmitTime = ntp::TimeToTimestamp(serverNow());
    }
    if (reply == "drop") continue;
    std::vector<std::uint8_t> bytes = encoded(resp);
    if (ntsReq.kind != NTSRequest::kPlain) {
      auto sealed = nts->Answer(ntsReq, bytes, reply);
      if (!sealed) {
        out("nts: " + sealed.error().Message());
        continue;
      }
      bytes = std::move(*sealed);
    }
    if (reply == "short") bytes.pop_back();
    BoundSocket& via = reply == "port" ? **other : reply == "otheraddr" ? *elsewhere : **sock;
    for (int i = 0; i < (plan.dup ? 3 : 1); ++i) send(via, bytes, from);
    previous = bytes;
    if (ntsReq.kind == NTSRequest::kValid && ++ntsAnswered == o.ntsRekey && !rekeyed) {
      if (auto st = nts->Rekey(); !st) {
        out("nts: " + st.error().Message());
      } else {
        rekeyed = true;
        out("cookie key changed");
      }
    }
  }
}

}  // namespace
}  // namespace horolin::tools

int main(int argc, char** argv) {
  return horolin::tools::run(horolin::tools::parseArgs(argc, argv));
}
