/*
 * Turns a line-based description of a simulated world into a Scenario, and prints a Scenario back
 * as such text or as a horolin configuration. ReadWorld cuts the text into words and passes one
 * line at a time to readLine, which fills the Scenario through small setters bound to its fields.
 * Errors travel up as values, and ReadWorld puts the line number in front. Line order matters in
 * places: a server must be given before its changes, and suspends and the changes of one server
 * must run forward in time. WorldText prints in an order that respects this.
 */
#include "tests/sim/world.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace horolin::sim {

namespace {

// Optional sign, digits, optional fraction: no exponent, no hexadecimal,
// no infinity.
base::Result<double> plainNumber(std::string_view s) {
  // The scan decides what is well formed and from_chars only converts. The sign is taken off by
  // hand because from_chars rejects a leading plus, so conversion begins at start, just after it.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Counts the digits on both sides of the point, so "5." and ".5" pass while "-" and "." fail.
  std::size_t digits = 0;
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i != s.size()) return base::Errorf("bad number %s", base::Quote(s).c_str());
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v,
                                         std::chars_format::fixed);
  // A run of digits can match the grammar and still be too large for a double; from_chars then
  // reports an error in ec.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) {
    return base::Errorf("bad number %s", base::Quote(s).c_str());
  }
  return negative ? -v : v;
}

// Parses decimal seconds into whole nanoseconds: "1.5" becomes 1500000000. Negative values pass,
// so callers that need a sign check make it themselves.
base::Result<base::Duration> seconds(std::string_view s) {
  auto v = plainNumber(s);
  if (!v) return v.error();
  // Rounding matters because the product may land just below the intended integer, and the cast
  // further down would truncate it to one nanosecond less.
  const double ns = std::round(*v * 1e9);
  // Far beyond any world, and clear of the Duration range.
  if (std::fabs(ns) > 1e17) return base::Errorf("%s: out of range", base::Quote(s).c_str());
  // The cast must stay behind the range check: converting a double that does not fit the integer
  // type is undefined, and the product above can even be infinite.
  return static_cast<base::Duration>(ns);
}

// Stricter than plainNumber: from_chars for integers takes a leading minus but no plus, the whole
// word must be used up, and a value beyond 64 bits is an error.
base::Result<std::int64_t> wholeNumber(std::string_view s) {
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return base::Errorf("bad number %s", base::Quote(s).c_str());
  }
  return v;
}

// "k=v" words into a map; a bare word maps to an empty value.
struct Word {
  std::string key;
  std::string value;
  // Tells "silent" from "silent=", which both have an empty value; applyKeys picks its lookup
  // table by this.
  bool bare = false;
};

// Splits each word at its first '=', so a value may itself contain one. Order and repeated keys
// are kept, which means that applying them in turn lets the last one win. A from equal to the
// number of words gives an empty list.
std::vector<Word> keyValues(const std::vector<std::string_view>& words, std::size_t from) {
  std::vector<Word> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const std::size_t eq = w.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({std::string(w), "", true});
    } else {
      out.push_back({std::string(w.substr(0, eq)), std::string(w.substr(eq + 1)), false});
    }
  }
  return out;
}

// One key of a "k=v" line and what to do with its value.
using Setter = std::function<base::Status(std::string_view)>;

// Bare words are looked up only in flags and "k=v" words only in setters, so one name may stand in
// both with different effects, as falseticker does. Work stops at the first failure, with the
// words before it already applied to their targets.
base::Status applyKeys(const std::vector<Word>& words, const std::map<std::string, Setter>& setters,
                       const std::map<std::string, std::function<void()>>& flags) {
  for (const Word& w : words) {
    if (w.bare) {
      auto f = flags.find(w.key);
      if (f == flags.end()) return base::Errorf("unknown key %s", base::Quote(w.key).c_str());
      f->second();
      continue;
    }
    auto s = setters.find(w.key);
    if (s == setters.end()) return base::Errorf("unknown key %s", base::Quote(w.key).c_str());
    // The setter's message speaks only of the value, so the key is put in front here.
    if (auto st = s->second(w.value); !st) {
      return base::Errorf("%s: %s", w.key.c_str(), st.error().c_str());
    }
  }
  return base::Ok();
}

// Makes a setter that keeps a bare pointer, so the target must outlive it; the callers here build
// their setters in the same function that uses them. The target is written only if parsing
// succeeds. Ranges are not checked, which is left to the caller once all keys are in.
Setter durationInto(base::Duration* out) {
  return [out](std::string_view v) -> base::Status {
    auto d = seconds(v);
    if (!d) return d.error();
    *out = *d;
    return base::Ok();
  };
}

Setter numberInto(double* out) {
  return [out](std::string_view v) -> base::Status {
    auto d = plainNumber(v);
    if (!d) return d.error();
    *out = *d;
    return base::Ok();
  };
}

// Seconds with enough digits for a nanosecond.
std::string secondsText(base::Duration d) {
  // Nine decimals are printed, then trailing zeros go: 1500000000 gives "1.500000000" and then
  // "1.5".
  std::string s = base::Sprintf("%.9f", static_cast<double>(d) / 1e9);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  // The point stops the zero stripping, so ten seconds goes from "10.000000000" to "10." and then
  // "10", never "1".
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// Fixed notation never yields an exponent, which plainNumber would refuse. Nine decimals are the
// resolution: 0.25 prints as "0.25", while 0.0000000001 prints as "0".
std::string numberText(double v) {
  std::string s = base::Sprintf("%.9f", v);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A tiny negative such as -0.0000000001 prints as "-0.000000000", which strips down to "-0".
  if (s == "-0") s = "0";
  return s;
}

// The keys of a server line onto srv, checked.
base::Status readServerKeys(Server& srv, const std::vector<Word>& keys) {
  // The field is an int but the setter writes a double, so that "2.5" can be parsed and then
  // refused below. Starting from the present value keeps it when the key is left out.
  double stratum = srv.stratum;
  // The setters write straight into srv, so a key left out keeps what srv already held: the
  // defaults for a new server, the earlier values for a change.
  const std::map<std::string, Setter> setters = {
      {"delay", durationInto(&srv.delay)},
      {"jitter", durationInto(&srv.jitter)},
      {"asymmetry", durationInto(&srv.asymmetry)},
      {"error", durationInto(&srv.clockError)},
      {"stratum", numberInto(&stratum)},
      {"rootdelay", durationInto(&srv.rootDelay)},
      {"rootdisp", durationInto(&srv.rootDisp)},
      {"outliers", numberInto(&srv.outlierChance)},
      {"outlierdelay", durationInto(&srv.outlierDelay)},
      {"stop", durationInto(&srv.stopAt)},
      {"loss", numberInto(&srv.loss)},
      {"noise", durationInto(&srv.noise)},
      {"wander", durationInto(&srv.wander)},
      {"ppm", numberInto(&srv.ppm)},
      {"freqwander", numberInto(&srv.freqWanderPPM)},
      {"jitterout", durationInto(&srv.jitterOut)},
      {"jitterback", durationInto(&srv.jitterBack)},
      {"congestion", durationInto(&srv.congestion)},
      {"congested", durationInto(&srv.congested)},
      {"uncongested", durationInto(&srv.uncongested)},
      {"falseticker",
       [&srv, beyond = durationInto(&srv.falseBeyond)](std::string_view v) -> base::Status {
         // Giving a value also turns the flag on. The bare word sets the flag alone and leaves
         // falseBeyond as it was. Neither form turns it off, so a change inherits it from the
         // state it starts from.
         srv.falseticker = true;
         return beyond(v);
       }},
      {"congestionlegs",
       [&srv](std::string_view v) -> base::Status {
         if (v == "both") {
           srv.congestionLegs = Legs::Both;
         } else if (v == "out") {
           srv.congestionLegs = Legs::Out;
         } else if (v == "back") {
           srv.congestionLegs = Legs::Back;
         } else {
           return base::Errorf("%s is both, out or back", base::Quote(v).c_str());
         }
         return base::Ok();
       }},
  };
  const std::map<std::string, std::function<void()>> flags = {
      {"falseticker", [&srv] { srv.falseticker = true; }},
  };
  // All keys are applied before any range is checked, so rules that join several keys, such as
  // those for congestion, do not depend on the order of the words.
  if (auto st = applyKeys(keys, setters, flags); !st) return st;
  // This has to come before the cast, which would quietly turn 2.5 into 2.
  if (stratum != std::floor(stratum) || stratum < 0 || stratum > 255) {
    return base::Errorf("stratum must be a whole number from 0 to 255");
  }
  srv.stratum = static_cast<int>(stratum);
  if (srv.outlierChance < 0 || srv.outlierChance > 1) {
    return base::Errorf("outliers is a chance from 0 to 1");
  }
  if (srv.loss < 0 || srv.loss > 1) return base::Errorf("loss is a chance from 0 to 1");
  if (srv.noise < 0 || srv.wander < 0) return base::Errorf("noise and wander must not be negative");
  if (srv.freqWanderPPM < 0) return base::Errorf("freqwander must not be negative");
  if (srv.falseBeyond < 0) return base::Errorf("falseticker must not be negative");
  // The asymmetry, error, stop and ppm values are absent from these checks because they may be
  // negative. A negative stop is printed as "-1" by serverKeysText.
  if (srv.delay < 0 || srv.jitter < 0 || srv.outlierDelay < 0 || srv.rootDelay < 0 ||
      srv.rootDisp < 0 || srv.jitterOut < 0 || srv.jitterBack < 0 || srv.congestion < 0) {
    return base::Errorf("delays and root values must not be negative");
  }
  // The two lengths matter to this check only when congestion is above zero; otherwise they are
  // accepted as they come.
  if (srv.congestion > 0 && (srv.congested <= 0 || srv.uncongested <= 0)) {
    return base::Errorf("congestion needs positive congested and uncongested");
  }
  return base::Ok();
}

// Handles one line by its first word, so words must not be empty; ReadWorld skips blank lines for
// that reason. A repeated seed, drift, leap, duration or settle replaces the earlier one, while
// freqstep and suspend append. The words are views into the caller's text, so whatever is kept
// must be copied.
base::Status readLine(Scenario& s, const std::vector<std::string_view>& words) {
  const std::string_view key = words[0];
  auto one = [&](const char* what) -> base::Result<std::string_view> {
    if (words.size() != 2) return base::Errorf("%s takes one value", what);
    return words[1];
  };
  if (key == "duration" || key == "settle") {
    // The key is a view without a terminator, so "%s" needs a std::string copy. The temporary
    // lives until the call returns, which is as long as the lambda uses it.
    auto v = one(std::string(key).c_str());
    if (!v) return v.error();
    auto d = seconds(*v);
    if (!d) return d.error();
    if (*d < 0) return base::Errorf("%s must not be negative", std::string(key).c_str());
    (key == "duration" ? s.duration : s.settle) = *d;
    return base::Ok();
  }
  if (key == "seed") {
    auto v = one("seed");
    if (!v) return v.error();
    auto n = wholeNumber(*v);
    if (!n) return n.error();
    // The seed is read as a signed number, so the accepted range is 1 to 9223372036854775807 and
    // the cast cannot change the value.
    if (*n <= 0) return base::Errorf("seed must be positive");
    s.seed = static_cast<std::uint64_t>(*n);
    return base::Ok();
  }
  if (key == "drift") {
    auto v = one("drift");
    if (!v) return v.error();
    auto n = plainNumber(*v);
    if (!n) return n.error();
    // The field is optional, and "drift 0" differs from no drift line: once set, even to zero,
    // WorldText prints it and ConfigText names a drift file.
    s.driftPPM = *n;
    return base::Ok();
  }
  if (key == "freqstep") {
    if (words.size() != 3 && words.size() != 4) {
      return base::Errorf("freqstep takes a time and a change in ppm");
    }
    FrequencyStep step;
    if (words.size() == 4) {
      const std::vector<Word> keys = keyValues(words, 3);
      // The fourth word can only be within=; with no flags given, a bare word there is an unknown
      // key. For example, "freqstep 3600 -2.5 within=60" stores a step of -2.5 ppm at 3600 s with
      // within at 60 s.
      if (auto st = applyKeys(keys, {{"within", durationInto(&step.within)}}, {}); !st) return st;
      if (step.within < 0) return base::Errorf("within must not be negative");
    }
    auto at = seconds(words[1]);
    if (!at) return at.error();
    if (*at < 0) return base::Errorf("freqstep time must not be negative");
    auto ppm = plainNumber(words[2]);
    if (!ppm) return ppm.error();
    step.at = *at;
    step.ppm = *ppm;
    // Steps are kept in the order of their lines; unlike suspends, their times are not compared.
    s.frequencySteps.push_back(step);
    return base::Ok();
  }
  if (key == "suspend") {
    if (words.size() < 3) return base::Errorf("suspend takes a time and a length");
    Suspend z;
    auto at = seconds(words[1]);
    if (!at) return at.error();
    auto length = seconds(words[2]);
    if (!length) return length.error();
    if (*at < 0 || *length <= 0) {
      return base::Errorf("suspend time must not be negative and its length must be positive");
    }
    z.at = *at;
    z.length = *length;
    const std::map<std::string, Setter> setters = {
        {"error", durationInto(&z.error)},
        {"network", durationInto(&z.network)},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"silent", [&z] { z.event = false; }},
    };
    // The setters point into the local z, so a line that fails here or below adds nothing to the
    // scenario.
    if (auto st = applyKeys(keyValues(words, 3), setters, flags); !st) return st;
    if (z.network < 0) return base::Errorf("network must not be negative");
    // Comparing with the last entry is enough because the list is already in order. After a
    // suspend at 100 lasting 50, one at 150 is accepted and one at 149 is not.
    if (!s.suspends.empty() && z.at < s.suspends.back().at + s.suspends.back().length) {
      return base::Errorf("suspends must follow each other in time");
    }
    s.suspends.push_back(z);
    return base::Ok();
  }
  if (key == "leap") {
    // The sign is compared as text, so a plain "1" is refused.
    if (words.size() != 3 || (words[2] != "+1" && words[2] != "-1")) {
      return base::Errorf("leap takes a time and +1 or -1");
    }
    auto at = seconds(words[1]);
    if (!at) return at.error();
    // Durations count nanoseconds, so the remainder finds fractions: 1.5 s leaves half a second
    // and fails.
    if (*at < 0 || *at % base::Second != 0) return base::Errorf("leap time must be whole seconds, not negative");
    s.leap = Leap{*at, words[2] == "+1" ? 1 : -1};
    return base::Ok();
  }
  if (key == "host") {
    // Works on the scenario's own host, so several host lines add up and keys left out keep their
    // values.
    Host& h = s.host;
    const std::map<std::string, Setter> setters = {
        {"txdelay", durationInto(&h.txDelay)},
        {"txjitter", durationInto(&h.txJitter)},
        {"rxdelay", durationInto(&h.rxDelay)},
        {"rxjitter", durationInto(&h.rxJitter)},
        {"stamps",
         [&h](std::string_view v) -> base::Status {
           if (v == "none") {
             h.stamps = HostStamps::None;
           } else if (v == "receive") {
             h.stamps = HostStamps::Received;
           } else if (v == "both") {
             h.stamps = HostStamps::Both;
           } else {
             return base::Errorf("%s is none, receive or both", base::Quote(v).c_str());
           }
           return base::Ok();
         }},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"busy",
         [&h] {
           // Only the four delays are taken over; stamps and interleave stay as they are. Words
           // apply from left to right, so "busy rxdelay=0.001" keeps the given rxdelay, while
           // "rxdelay=0.001 busy" has it overwritten.
           const Host busy = BusyHost();
           h.txDelay = busy.txDelay;
           h.txJitter = busy.txJitter;
           h.rxDelay = busy.rxDelay;
           h.rxJitter = busy.rxJitter;
         }},
        {"interleave", [&h] { h.interleave = true; }},
    };
    if (auto st = applyKeys(keyValues(words, 1), setters, flags); !st) return st;
    if (h.txDelay < 0 || h.txJitter < 0 || h.rxDelay < 0 || h.rxJitter < 0) {
      return base::Errorf("host delays must not be negative");
    }
    return base::Ok();
  }
  if (key == "clock") {
    const std::map<std::string, Setter> setters = {
        {"offset", durationInto(&s.initialError)},
        {"ppm", numberInto(&s.clockPPM)},
        {"wander", numberInto(&s.wanderPPM)},
        {"cycle", numberInto(&s.cyclePPM)},
        {"cycleperiod", durationInto(&s.cyclePeriod)},
        {"interrupt", durationInto(&s.interruptPeriod)},
        {"api",
         [&s](std::string_view v) -> base::Status {
           if (v == "legacy") {
             s.api = clock::SimulatedAPI::Legacy;
           } else if (v == "precise") {
             s.api = clock::SimulatedAPI::Precise;
           } else {
             return base::Errorf("%s is neither legacy nor precise", base::Quote(v).c_str());
           }
           return base::Ok();
         }},
    };
    if (auto st = applyKeys(keyValues(words, 1), setters, {}); !st) return st;
    if (s.wanderPPM < 0) return base::Errorf("wander must not be negative");
    // Checked at the end of each clock line, so cycle and cycleperiod may come in either order on
    // one line, but a nonzero cycle cannot wait for a later line to bring its period.
    if (s.cyclePeriod < 0 || (s.cyclePPM != 0 && s.cyclePeriod == 0)) {
      return base::Errorf("a cycle needs a positive cycleperiod");
    }
    if (s.interruptPeriod < 0) return base::Errorf("interrupt must not be negative");
    return base::Ok();
  }
  if (key == "server") {
    if (words.size() < 2) return base::Errorf("server needs an address");
    const std::string address(words[1]);
    // Without this, "server delay=0.1" would take its first key for the address.
    if (address.find('=') != std::string::npos) return base::Errorf("server needs an address");
    std::vector<Word> keys = keyValues(words, 2);
    // at=: a later change of a server given before.
    std::optional<base::Duration> at;
    // The at key is taken out here because readServerKeys has no setter for it. Only the first one
    // with a value is removed; a second one, or a bare "at", stays in the list and fails there as
    // an unknown key.
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->bare || it->key != "at") continue;
      auto d = seconds(it->value);
      if (!d) return base::Errorf("at: %s", d.error().c_str());
      if (*d < 0) return base::Errorf("at must not be negative");
      at = *d;
      // Erasing invalidates the iterator, so the loop has to end right after it.
      keys.erase(it);
      break;
    }
    // The state that a change starts from. It points into one of the scenario's vectors, so it may
    // only be used until the next push_back, which can move the elements.
    const Server* before = nullptr;
    for (const Server& other : s.servers) {
      if (other.address == address) before = &other;
    }
    if (!at) {
      if (before != nullptr) return base::Errorf("server %s given twice", address.c_str());
      Server srv;
      srv.address = address;
      if (auto st = readServerKeys(srv, keys); !st) return st;
      s.servers.push_back(srv);
      return base::Ok();
    }
    if (before == nullptr) return base::Errorf("server %s changes before it is given", address.c_str());
    // Changes build on each other, so the last one for this address becomes the base. If the first
    // change sets loss=0.5 and the second only delay=0.02, the second still has loss 0.5. Equal
    // times are allowed, and changes of different servers may be mixed freely.
    for (const ServerChange& c : s.serverChanges) {
      if (c.server.address != address) continue;
      if (c.at > *at) return base::Errorf("changes of server %s out of order", address.c_str());
      before = &c.server;
    }
    for (const Word& w : keys) {
      // A free-running clock's frequency is its state, walked from the start.
      if (w.key == "ppm") return base::Errorf("a change cannot set ppm");
    }
    // Copies the base, so the keys are laid over the copy and the earlier state stays as it was.
    ServerChange change{*at, *before};
    if (auto st = readServerKeys(change.server, keys); !st) return st;
    s.serverChanges.push_back(change);
    return base::Ok();
  }
  return base::Errorf("unknown setting %s", base::Quote(key).c_str());
}

// Every key of a server line, the later ones where they differ from their
// defaults, or all of them (a change, whose keys left out would keep the
// values before it).
std::string serverKeysText(const Server& srv, bool all) {
  // The keys gathered in this first expression are printed in both modes; those further down
  // depend on all.
  std::string out = " delay=" + secondsText(srv.delay) + " jitter=" + secondsText(srv.jitter) +
                    " asymmetry=" + secondsText(srv.asymmetry) + " error=" + secondsText(srv.clockError) +
                    base::Sprintf(" stratum=%d", srv.stratum) + " rootdelay=" + secondsText(srv.rootDelay) +
                    " rootdisp=" + secondsText(srv.rootDisp) + " outliers=" + numberText(srv.outlierChance) +
                    " outlierdelay=" + secondsText(srv.outlierDelay) +
                    " stop=" + (srv.stopAt < 0 ? std::string("-1") : secondsText(srv.stopAt));
  // Nothing is printed when the flag is off, since both forms of the key turn it on.
  if (srv.falseticker) {
    out += srv.falseBeyond > 0 ? " falseticker=" + secondsText(srv.falseBeyond) : " falseticker";
  }
  // In a change even a zero must be written: if loss goes from 0.5 back to 0 and the key were
  // omitted, reading the text would carry 0.5 forward.
  if (all || srv.loss != 0) out += " loss=" + numberText(srv.loss);
  if (all || srv.noise != 0) out += " noise=" + secondsText(srv.noise);
  if (all || srv.wander != 0) out += " wander=" + secondsText(srv.wander);
  // A change keeps the frequency of the server line (ReadWorld).
  if (!all && srv.ppm != 0) out += " ppm=" + numberText(srv.ppm);
  if (all || srv.freqWanderPPM != 0) out += " freqwander=" + numberText(srv.freqWanderPPM);
  if (all || srv.jitterOut != 0) out += " jitterout=" + secondsText(srv.jitterOut);
  if (all || srv.jitterBack != 0) out += " jitterback=" + secondsText(srv.jitterBack);
  // The three values are printed together as soon as one is nonzero, because readServerKeys checks
  // them as a group.
  if (all || srv.congestion != 0 || srv.congested != 0 || srv.uncongested != 0) {
    out += " congestion=" + secondsText(srv.congestion) + " congested=" + secondsText(srv.congested) +
           " uncongested=" + secondsText(srv.uncongested);
  }
  if (all || srv.congestionLegs != Legs::Both) {
    out += std::string(" congestionlegs=") + (srv.congestionLegs == Legs::Both  ? "both"
                                              : srv.congestionLegs == Legs::Out ? "out"
                                                                                : "back");
  }
  return out;
}

}  // namespace

// Starts from a default Scenario and stops at the first bad line, returning only the error and no
// partly filled result. Empty text gives the defaults. The name comes from the caller, not from
// the text.
base::Result<Scenario> ReadWorld(std::string_view text, const std::string& name) {
  Scenario s;
  s.name = name;
  std::int64_t lineNo = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number in an error matches the position in the
    // text.
    ++lineNo;
    const std::size_t nl = text.find('\n');
    // Without a final newline nl is npos, and substr then takes all that is left, so the last line
    // needs no terminator.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A '#' starts a comment wherever it stands, even within a word, so no value can contain one.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    const std::vector<std::string_view> words = base::Fields(line);
    if (words.empty()) continue;
    if (auto st = readLine(s, words); !st) {
      return base::Errorf("line %lld: %s", static_cast<long long>(lineNo), st.error().c_str());
    }
  }
  return s;
}

// Writes the settings that readLine understands, always in the same order. The name goes into a
// comment, which ReadWorld drops. The poll limits, minSources and iburst have no key in this
// format and appear only in ConfigText.
std::string WorldText(const Scenario& s) {
  std::string out = "# horolin-sim world: " + s.name + "\n";
  out += "duration " + secondsText(s.duration) + "\n";
  out += "settle " + secondsText(s.settle) + "\n";
  out += base::Sprintf("seed %llu\n", static_cast<unsigned long long>(s.seed));
  out += "clock offset=" + secondsText(s.initialError) + " ppm=" + numberText(s.clockPPM) +
         " wander=" + numberText(s.wanderPPM) +
         " api=" + (s.api == clock::SimulatedAPI::Precise ? "precise" : "legacy");
  // The period is written only along with a nonzero cycle.
  if (s.cyclePPM != 0) {
    out += " cycle=" + numberText(s.cyclePPM) + " cycleperiod=" + secondsText(s.cyclePeriod);
  }
  if (s.interruptPeriod != 0) out += " interrupt=" + secondsText(s.interruptPeriod);
  out += "\n";
  if (s.driftPPM) out += "drift " + numberText(*s.driftPPM) + "\n";
  for (const FrequencyStep& step : s.frequencySteps) {
    out += "freqstep " + secondsText(step.at) + " " + numberText(step.ppm) +
           (step.within != 0 ? " within=" + secondsText(step.within) : "") + "\n";
  }
  for (const Suspend& z : s.suspends) {
    out += "suspend " + secondsText(z.at) + " " + secondsText(z.length) + " error=" + secondsText(z.error) +
           " network=" + secondsText(z.network) + (z.event ? "" : " silent") + "\n";
  }
  if (s.leap) out += "leap " + secondsText(s.leap->at) + (s.leap->sign > 0 ? " +1" : " -1") + "\n";
  const Host& h = s.host;
  // A host with zero delays, no stamps and no interleave gets no line. The word "busy" is never
  // written back; its delays appear as plain numbers.
  if (h.txDelay != 0 || h.txJitter != 0 || h.rxDelay != 0 || h.rxJitter != 0 ||
      h.stamps != HostStamps::None || h.interleave) {
    const char* stamps = h.stamps == HostStamps::Both       ? "both"
                         : h.stamps == HostStamps::Received ? "receive"
                                                            : "none";
    out += "host txdelay=" + secondsText(h.txDelay) + " txjitter=" + secondsText(h.txJitter) +
           " rxdelay=" + secondsText(h.rxDelay) + " rxjitter=" + secondsText(h.rxJitter) +
           " stamps=" + stamps + (h.interleave ? " interleave" : "") + "\n";
  }
  // Servers go before all changes because readLine refuses a change to an address it has not seen.
  // The changes keep their stored order, which is already ascending for each server.
  for (const Server& srv : s.servers) out += "server " + srv.address + serverKeysText(srv, false) + "\n";
  for (const ServerChange& c : s.serverChanges) {
    out += "server " + c.server.address + " at=" + secondsText(c.at) + serverKeysText(c.server, true) + "\n";
  }
  return out;
}

// Unlike WorldText, this carries only the settings of horolin itself, and ReadWorld would not
// accept it.
std::string ConfigText(const Scenario& s) {
  std::string out = "# horolin configuration of the horolin-sim scenario " + s.name + "\n";
  out += base::Sprintf("minpoll %lld\nmaxpoll %lld\nminsources %lld\n",
                       static_cast<long long>(s.minPoll), static_cast<long long>(s.maxPoll),
                       static_cast<long long>(s.minSources));
  // The simulation keeps the drift file in a directory of its own.
  if (s.driftPPM) out += "driftfile drift\n";
  // Only addresses are listed, without the simulated delays and errors. Changes need no line of
  // their own, since each refers to an address already in servers.
  for (const Server& srv : s.servers) {
    out += "server " + srv.address + (s.iburst ? " iburst" : "") + "\n";
  }
  return out;
}

}  // namespace horolin::sim
