#include "internal/config/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/config/words.h"

namespace horolin::config {

namespace {

// The longest line the reader takes, in bytes before the line feed.
constexpr std::size_t kMaxLineBytes = 65535;

// logsize: megabytes of 1048576 bytes, at most a terabyte; the old files
// kept, a number small enough that a rotation stays cheap.
constexpr double kBytesPerMegabyte = 1048576;
constexpr double kMaxLogMegabytes = 1000000;
constexpr std::int64_t kMaxLogKeep = 100;

// Simple lower-case mapping for the scripts a directive name is likely to be
// typed in (Latin, Greek, Cyrillic); other runes stay as they are. Matching
// only ever needs ASCII, but the error messages show the lowered word, and
// a few non-ASCII capitals (Kelvin sign, dotted I) lower to ASCII letters.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r == 0x130) return 'i';
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (r >= 0x100 && r <= 0x137 && r % 2 == 0) return r + 1;
  if (r >= 0x139 && r <= 0x148 && r % 2 == 1) return r + 1;
  if (r >= 0x14A && r <= 0x177 && r % 2 == 0) return r + 1;
  if (r == 0x178) return 0xFF;
  if ((r == 0x179 || r == 0x17B || r == 0x17D)) return r + 1;
  if ((r >= 0x391 && r <= 0x3A9 && r != 0x3A2)) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = base::DecodeRune(s, i, len);
    base::AppendRune(out, lowerRune(r));
    i += len;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

base::Error numberError(const char* what, std::string_view text, const char* why) {
  return base::Errorf("invalid %s %s: %s", what, base::Quote(text).c_str(), why);
}

}  // namespace

// An optional sign and decimal digits, within a signed 64-bit integer.
base::Result<std::int64_t> parseInt(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return numberError("integer", s, "invalid syntax");
  // Accumulate the magnitude as unsigned so INT64_MIN is reachable.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return numberError("integer", s, "invalid syntax");
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return numberError("integer", s, "value out of range");
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

// Plain decimal notation only: [+-] digits [. digits] [e [+-] digits], with
// digits on at least one side of the point. Infinity, NaN and hexadecimal
// forms are refused so a typo never turns into an absurd setting.
bool plainDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

base::Result<double> parseFloat(std::string_view s) {
  if (!plainDecimal(s)) return numberError("number", s, "invalid syntax");
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Underflow rounds toward zero and is accepted; only overflow is an error.
  if (end != text.c_str() + text.size()) return numberError("number", s, "invalid syntax");
  if (std::isinf(v) || std::isnan(v)) return numberError("number", s, "value out of range");
  return v;
}

// Seconds to a Duration, cut toward zero to whole nanoseconds. A value whose
// nanosecond count does not fit 64 bits is refused rather than wrapped.
base::Result<base::Duration> parseSeconds(std::string_view s) {
  auto f = parseFloat(s);
  if (!f) return f.error();
  const double ns = *f * 1e9;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(ns < kTwo63 && ns >= -kTwo63)) return numberError("duration", s, "value out of range");
  return static_cast<base::Duration>(ns);
}

namespace {

using Words = std::vector<std::string_view>;

// Applies one directive; words[0] is the lower-cased name's original word.
using Apply = std::function<base::Status(Config&, const Words&, int line)>;

base::Error lineError(int line, const char* fmt_rest) {
  return base::Errorf("line %d: %s", line, fmt_rest);
}

base::Error wrapLine(int line, const char* what, const base::Error& inner) {
  return base::Wrap(inner, base::Sprintf("line %d: %s", line, what));
}

// "name requires 1 arg" unless there is exactly one argument, then sets the
// field from the parsed value.
template <class T>
Apply oneValue(const char* name, base::Result<T> (*parse)(std::string_view), T Config::*field) {
  return [name, parse, field](Config& c, const Words& w, int line) -> base::Status {
    if (w.size() != 2) return lineError(line, base::Sprintf("%s requires 1 arg", name).c_str());
    auto v = parse(w[1]);
    if (!v) return wrapLine(line, base::Sprintf("%s: ", name).c_str(), v.error());
    c.*field = *v;
    return base::Ok();
  };
}

Apply onePath(const char* name, std::string Config::*field) {
  return [name, field](Config& c, const Words& w, int line) -> base::Status {
    if (w.size() != 2) return lineError(line, base::Sprintf("%s requires 1 arg", name).c_str());
    c.*field = std::string(w[1]);
    return base::Ok();
  };
}

// A switch: bare name or extra words set it; a single word is read as a boolean.
Apply flag(bool Config::*field) {
  return [field](Config& c, const Words& w, int) -> base::Status {
    c.*field = w.size() == 2 ? parseBool(w[1]) : true;
    return base::Ok();
  };
}

Apply source(std::string_view kind) {
  return [kind](Config& c, const Words& w, int line) -> base::Status {
    auto s = parseSource(kind, Words(w.begin() + 1, w.end()));
    if (!s) return wrapLine(line, "", s.error());
    c.Sources.push_back(std::move(*s));
    return base::Ok();
  };
}

const std::map<std::string, Apply, std::less<>>& directives() {
  static const std::map<std::string, Apply, std::less<>> table{
      {"server", source(SourceKindServer)},
      {"pool", source(SourceKindPool)},
      {"makestep",
       [](Config& c, const Words& w, int line) -> base::Status {
         if (w.size() != 3) return lineError(line, "makestep requires <threshold> <limit>");
         auto th = parseFloat(w[1]);
         if (!th) return wrapLine(line, "makestep threshold: ", th.error());
         auto lim = parseInt(w[2]);
         if (!lim) return wrapLine(line, "makestep limit: ", lim.error());
         c.MakeStep = {*th, *lim};
         return base::Ok();
       }},
      {"minsources", oneValue<std::int64_t>("minsources", parseInt, &Config::MinSources)},
      {"minpoll", oneValue<std::int64_t>("minpoll", parseInt, &Config::MinPoll)},
      {"maxpoll", oneValue<std::int64_t>("maxpoll", parseInt, &Config::MaxPoll)},
      {"maxdistance", oneValue<base::Duration>("maxdistance", parseSeconds, &Config::MaxDistance)},
      {"maxdelay", oneValue<base::Duration>("maxdelay", parseSeconds, &Config::MaxDelay)},
      {"maxslewrate", oneValue<double>("maxslewrate", parseFloat, &Config::MaxSlewRate)},
      {"corrtimeratio", oneValue<double>("corrtimeratio", parseFloat, &Config::CorrTimeRatio)},
      {"driftfile", onePath("driftfile", &Config::DriftFile)},
      {"logfile", onePath("logfile", &Config::LogFile)},
      {"logsize",
       [](Config& c, const Words& w, auto line) -> base::Status {
         if (w.size() != 2 && w.size() != 3) return lineError(line, "logsize requires <megabytes> [keep]");
         auto mb = parseFloat(w[1]);
         if (!mb) return wrapLine(line, "logsize megabytes: ", mb.error());
         if (!(*mb >= 0 && *mb <= kMaxLogMegabytes)) {
           return lineError(line, "logsize megabytes must be between 0 and 1000000");
         }
         std::int64_t keep = 5;
         if (w.size() == 3) {
           auto k = parseInt(w[2]);
           if (!k) return wrapLine(line, "logsize keep: ", k.error());
           if (*k < 1 || *k > kMaxLogKeep) return lineError(line, "logsize keep must be between 1 and 100");
           keep = *k;
         }
         // A tiny positive size still means a limit, of one byte.
         const auto bytes = static_cast<std::int64_t>(*mb * kBytesPerMegabyte);
         c.LogSizeBytes = (*mb > 0 && bytes < 1) ? 1 : bytes;
         c.LogKeep = keep;
         return base::Ok();
       }},
      {"leapsecmode",
       [](Config& c, const Words& w, int line) -> base::Status {
         if (w.size() != 2) return lineError(line, "leapsecmode requires step|smear");
         const std::string mode = toLower(w[1]);
         if (mode != LeapModeStep && mode != LeapModeSmear) {
           return base::Errorf("line %d: unknown leapsecmode %s", line, base::Quote(w[1]).c_str());
         }
         c.LeapMode = mode;
         return base::Ok();
       }},
      {"discipline",
       [](Config& c, const Words& w, int line) -> base::Status {
         if (w.size() != 2) return lineError(line, "discipline requires classic|adaptive");
         const std::string mode = toLower(w[1]);
         if (mode != DisciplineClassic && mode != DisciplineAdaptive) {
           return base::Errorf("line %d: unknown discipline %s", line, base::Quote(w[1]).c_str());
         }
         c.Discipline = mode;
         return base::Ok();
       }},
      {"rtcsync", flag(&Config::RTCSync)},
      {"offline", flag(&Config::Offline)},
      {"hwtimestamp", flag(&Config::HWTimestamp)},
      {"initstepslew",
       [](Config& c, const Words& w, int) -> base::Status {
         c.InitStepSlew = true;
         if (w.size() == 2) {
           // A threshold that does not parse is ignored, by design.
           if (auto th = parseFloat(w[1])) c.MakeStep = {*th, 1};
         }
         return base::Ok();
       }},
  };
  return table;
}

base::Status applyLine(Config& c, std::string_view raw, int line) {
  auto split = splitWords(raw);
  if (!split) return wrapLine(line, "", split.error());
  const Words& words = *split;
  if (words.empty()) return base::Ok();
  const std::string name = toLower(words[0]);
  const auto& table = directives();
  const auto it = table.find(name);
  if (it == table.end()) {
    return base::Errorf("line %d: unknown directive %s", line, base::Quote(name).c_str());
  }
  return it->second(c, words, line);
}

base::Status validate(Config& c) {
  if (c.Sources.empty()) return base::Error("no time sources configured (add server or pool)");
  if (c.MinPoll < 3 || c.MinPoll > 17) return base::Error("minpoll must be between 3 and 17");
  if (c.MaxPoll < 3 || c.MaxPoll > 17) return base::Error("maxpoll must be between 3 and 17");
  if (c.MaxPoll < c.MinPoll) return base::Error("minpoll must be <= maxpoll");
  if (c.MinSources < 1) c.MinSources = 1;
  return base::Ok();
}

}  // namespace

Config Default() { return Config{}; }

bool parseBool(std::string_view word) {
  const std::string w = toLower(word);
  return w == "1" || w == "on" || w == "yes" || w == "true";
}

base::Result<Source> parseSource(std::string_view kind, const std::vector<std::string_view>& words) {
  if (words.empty()) return base::Errorf("%.*s requires address", static_cast<int>(kind.size()), kind.data());
  Source s;
  s.Kind = std::string(kind);
  s.Address = std::string(words[0]);
  if (kind == SourceKindPool) s.MaxSources = 4;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string opt = toLower(words[i]);
    if (opt == "iburst") {
      s.IBurst = true;
    } else if (opt == "prefer") {
      s.Prefer = true;
    } else if (opt == "noselect") {
      s.NoSelect = true;
    } else if (opt == "nts") {
      s.NTS = true;
    } else if (opt == "keyfile" || opt == "minpoll" || opt == "maxpoll" || opt == "maxsources") {
      if (i + 1 >= words.size()) return base::Errorf("%s requires value", opt.c_str());
      const std::string_view value = words[++i];
      if (opt == "keyfile") {
        s.KeyFile = std::string(value);
        continue;
      }
      auto v = parseInt(value);
      if (!v) return v.error();
      (opt == "minpoll" ? s.MinPoll : opt == "maxpoll" ? s.MaxPoll : s.MaxSources) = *v;
    } else {
      return base::Errorf("unknown option %s for %.*s", base::Quote(words[i]).c_str(),
                          static_cast<int>(kind.size()), kind.data());
    }
  }
  return s;
}

base::Result<Config> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  return Parse(*data);
}

base::Result<Config> Parse(std::string_view text) {
  Config c = Default();
  int line = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++line;
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    if (nl - pos > kMaxLineBytes) {
      return base::Errorf("config line too long (more than %zu bytes)", kMaxLineBytes);
    }
    std::string_view raw = text.substr(pos, nl - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (base::Status st = applyLine(c, raw, line); !st) return st.error();
    pos = last ? nl : nl + 1;
  }
  if (base::Status st = validate(c); !st) return st.error();
  return c;
}

std::string DefaultConfigPath() {
  auto exe = base::ExecutablePath();
  if (!exe) return "horolin.cfg";
  return base::JoinPath(base::DirName(*exe), "horolin.cfg");
}

}  // namespace horolin::config
