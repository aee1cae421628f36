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
// The largest file the reader takes; a settings file is a few kilobytes, and
// the bound keeps the time and memory of a load small whatever the path names.
constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

// logsize: megabytes of 1048576 bytes, at most a terabyte; the old files
// kept, a number small enough that a rotation stays cheap.
constexpr double kBytesPerMegabyte = 1048576;
constexpr double kMaxLogMegabytes = 1000000;
constexpr std::int64_t kMaxLogKeep = 100;

// Directive names, options and words compared in any case are lowered by
// the full simple mapping of Unicode: only ASCII ever matches, but an error
// shows the lowered word, and a few non-ASCII capitals (Kelvin sign, dotted
// I) lower to ASCII letters.
std::string toLower(std::string_view s) { return base::ToLower(s); }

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

// A number of seconds whose nanosecond count fits a Duration. The value stays
// in seconds; whoever turns it into a Duration later cannot overflow.
base::Result<double> parseSecondsValue(std::string_view s) {
  auto f = parseFloat(s);
  if (!f) return f.error();
  const double ns = *f * 1e9;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(ns < kTwo63 && ns >= -kTwo63)) return numberError("duration", s, "value out of range");
  return *f;
}

// Seconds to a Duration, cut toward zero to whole nanoseconds. A value whose
// nanosecond count does not fit 64 bits is refused rather than wrapped.
base::Result<base::Duration> parseSeconds(std::string_view s) {
  auto f = parseSecondsValue(s);
  if (!f) return f.error();
  return static_cast<base::Duration>(*f * 1e9);
}

namespace {

using Words = std::vector<std::string_view>;

// Applies one directive; words[0] is the lower-cased name's original word.
using Apply = std::function<base::Status(Config&, const Words&, std::int64_t line)>;

base::Error lineError(std::int64_t line, const char* fmt_rest) {
  return base::Errorf("line %lld: %s", static_cast<long long>(line), fmt_rest);
}

base::Error wrapLine(std::int64_t line, const char* what, const base::Error& inner) {
  return base::Wrap(inner, base::Sprintf("line %lld: %s", static_cast<long long>(line), what));
}

// "name requires 1 arg" unless there is exactly one argument, then sets the
// field from the parsed value.
template <class T>
Apply oneValue(const char* name, base::Result<T> (*parse)(std::string_view), T Config::*field) {
  return [name, parse, field](Config& c, const Words& w, std::int64_t line) -> base::Status {
    if (w.size() != 2) return lineError(line, base::Sprintf("%s requires 1 arg", name).c_str());
    auto v = parse(w[1]);
    if (!v) return wrapLine(line, base::Sprintf("%s: ", name).c_str(), v.error());
    c.*field = *v;
    return base::Ok();
  };
}

Apply onePath(const char* name, std::string Config::*field) {
  return [name, field](Config& c, const Words& w, std::int64_t line) -> base::Status {
    if (w.size() != 2) return lineError(line, base::Sprintf("%s requires 1 arg", name).c_str());
    c.*field = std::string(w[1]);
    return base::Ok();
  };
}

bool isBoolWord(std::string_view word) {
  const std::string w = toLower(word);
  return parseBool(w) || w == "0" || w == "off" || w == "no" || w == "false";
}

// A switch: bare name or extra words set it; a single word is read as a
// boolean, and one that is not a boolean word is told (it reads as false).
Apply flag(const char* name, bool Config::*field) {
  return [name, field](Config& c, const Words& w, std::int64_t line) -> base::Status {
    c.*field = w.size() == 2 ? parseBool(w[1]) : true;
    if (w.size() == 2 && !isBoolWord(w[1])) {
      c.LineWarnings.push_back(base::Sprintf(
          "line %lld: %s %s is not a boolean word (on, off, yes, no, true, false, 1, 0): read as false",
          static_cast<long long>(line), name, base::Quote(w[1]).c_str()));
    }
    return base::Ok();
  };
}

Apply source(std::string_view kind) {
  return [kind](Config& c, const Words& w, std::int64_t line) -> base::Status {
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
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         if (w.size() != 3) return lineError(line, "makestep requires <threshold> <limit>");
         auto th = parseSecondsValue(w[1]);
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
      {"statusfile", onePath("statusfile", &Config::StatusFile)},
      {"metricsfile", onePath("metricsfile", &Config::MetricsFile)},
      {"controlpipe",
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         if (w.size() != 2 || w[1].empty()) return lineError(line, "controlpipe requires <name>|off");
         c.ControlPipe = toLower(w[1]) == "off" ? std::string() : std::string(w[1]);
         return base::Ok();
       }},
      {"leapsecmode",
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         if (w.size() != 2) return lineError(line, "leapsecmode requires step|smear");
         const std::string mode = toLower(w[1]);
         if (mode != LeapModeStep && mode != LeapModeSmear) {
           return base::Errorf("line %lld: unknown leapsecmode %s", static_cast<long long>(line),
                               base::Quote(w[1]).c_str());
         }
         c.LeapMode = mode;
         return base::Ok();
       }},
      {"leapsecfile", onePath("leapsecfile", &Config::LeapSecFile)},
      {"discipline",
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         if (w.size() != 2) return lineError(line, "discipline requires classic|adaptive");
         const std::string mode = toLower(w[1]);
         if (mode != DisciplineClassic && mode != DisciplineAdaptive) {
           return base::Errorf("line %lld: unknown discipline %s", static_cast<long long>(line),
                               base::Quote(w[1]).c_str());
         }
         c.Discipline = mode;
         return base::Ok();
       }},
      {"ntstrustedcerts", onePath("ntstrustedcerts", &Config::NTSTrustedCerts)},
      {"nosystemcert", flag("nosystemcert", &Config::NoSystemCert)},
      {"ntsdumpdir", onePath("ntsdumpdir", &Config::NTSDumpDir)},
      {"nocerttimecheck",
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         if (w.size() != 2) return lineError(line, "nocerttimecheck requires 1 arg");
         auto n = parseInt(w[1]);
         if (!n) return wrapLine(line, "nocerttimecheck: ", n.error());
         if (*n < 0) return lineError(line, "nocerttimecheck must not be negative");
         c.NoCertTimeCheck = *n;
         return base::Ok();
       }},
      {"ntsrefresh",
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         if (w.size() != 2) return lineError(line, "ntsrefresh requires 1 arg");
         auto n = parseInt(w[1]);
         if (!n) return wrapLine(line, "ntsrefresh: ", n.error());
         if (*n < 1) return lineError(line, "ntsrefresh must be at least 1");
         c.NTSRefresh = *n;
         return base::Ok();
       }},
      {"rtcsync", flag("rtcsync", &Config::RTCSync)},
      {"offline", flag("offline", &Config::Offline)},
      {"hwtimestamp", flag("hwtimestamp", &Config::HWTimestamp)},
      {"initstepslew",
       [](Config& c, const Words& w, std::int64_t line) -> base::Status {
         c.InitStepSlew = true;
         if (w.size() == 2) {
           // A threshold that does not parse is ignored, by design; one that
           // parses but cannot be held as a Duration is an error.
           if (auto th = parseFloat(w[1])) {
             auto held = parseSecondsValue(w[1]);
             if (!held) return wrapLine(line, "initstepslew: ", held.error());
             c.MakeStep = {*held, 1};
           }
         }
         return base::Ok();
       }},
  };
  return table;
}

// A control character (C0, DEL, C1) in a line is refused: a NUL would cut
// a word where the system's APIs read it, and the others are invisible in
// every editor and message. Those that are white space (tab, vertical tab,
// form feed, carriage return, next line) separate words like a space.
base::Status checkControls(std::string_view raw, std::int64_t line) {
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len;
    const char32_t r = base::DecodeRune(raw, i, len);
    if (((r < 0x20) || (r >= 0x7F && r <= 0x9F)) && !base::IsSpace(r)) {
      return base::Errorf("line %lld: control character U+%04X not allowed",
                          static_cast<long long>(line), static_cast<unsigned>(r));
    }
    i += len;
  }
  return base::Ok();
}

base::Status applyLine(Config& c, std::string_view raw, std::int64_t line) {
  if (base::Status st = checkControls(raw, line); !st) return st;
  auto split = splitWords(raw);
  if (!split) return wrapLine(line, "", split.error());
  const Words& words = *split;
  if (words.empty()) return base::Ok();
  const std::string name = toLower(words[0]);
  const auto& table = directives();
  const auto it = table.find(name);
  if (it == table.end()) {
    return base::Errorf("line %lld: unknown directive %s", static_cast<long long>(line),
                        base::Quote(name).c_str());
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
  // An empty quoted word is no address either: it would resolve to nothing.
  if (words.empty() || words[0].empty()) {
    return base::Errorf("%.*s requires address", static_cast<int>(kind.size()), kind.data());
  }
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
    } else if (opt == "keyfile" || opt == "minpoll" || opt == "maxpoll" || opt == "maxsources" ||
               opt == "ntsport" || opt == "key") {
      if (i + 1 >= words.size()) return base::Errorf("%s requires value", opt.c_str());
      const std::string_view value = words[++i];
      if (opt == "keyfile") {
        s.KeyFile = std::string(value);
        continue;
      }
      auto v = parseInt(value);
      if (!v) return v.error();
      if (opt == "ntsport") {
        if (*v < 1 || *v > 65535) return base::Errorf("ntsport must be between 1 and 65535");
        s.NTSPort = *v;
        continue;
      }
      if (opt == "key") {
        if (*v < 1 || *v > std::int64_t{4294967295}) return base::Errorf("key must be between 1 and 4294967295");
        s.KeyID = *v;
        continue;
      }
      (opt == "minpoll" ? s.MinPoll : opt == "maxpoll" ? s.MaxPoll : s.MaxSources) = *v;
    } else {
      return base::Errorf("unknown option %s for %.*s", base::Quote(words[i]).c_str(),
                          static_cast<int>(kind.size()), kind.data());
    }
  }
  if (s.KeyID != 0 && s.KeyFile.empty()) {
    return base::Errorf("key %lld requires keyfile", static_cast<long long>(s.KeyID));
  }
  return s;
}

namespace {

// The text of a file in the encodings Windows tools save: UTF-8, with or
// without a byte-order mark (which is dropped), and UTF-16 in either byte
// order when it starts with its byte-order mark (Notepad's "Unicode",
// PowerShell 5.1's redirection), turned into UTF-8. UTF-16 without a mark
// cannot be told from text with NULs and stays refused as such. Pieces may
// be cut anywhere, even inside a character.
class Decoder {
 public:
  // Appends the UTF-8 of data to out; fails on a UTF-16 surrogate that has
  // no partner.
  base::Status Feed(std::string_view data, std::string& out) {
    if (mode_ == Mode::Start) {
      head_.append(data);
      if (!decideMode()) return base::Ok();
      data = std::string_view(head_);
    }
    if (mode_ == Mode::UTF8) {
      out.append(data);
    } else {
      for (const char c : data) {
        if (base::Status st = unit(static_cast<unsigned char>(c), out); !st) return st;
      }
    }
    if (!head_.empty()) head_.clear();
    return base::Ok();
  }

  // The end of the file: what is still held, or a UTF-16 character cut short.
  base::Status Finish(std::string& out) {
    if (mode_ == Mode::Start) {
      mode_ = Mode::UTF8;
      out.append(head_);
      head_.clear();
      return base::Ok();
    }
    if (haveByte_ || high_ != 0) return base::Error("config file ends inside a UTF-16 character");
    return base::Ok();
  }

 private:
  enum class Mode { Start, UTF8, UTF16LE, UTF16BE };

  // Decides from the first bytes; false while they are too few to tell.
  bool decideMode() {
    const auto b = [this](std::size_t i) { return static_cast<unsigned char>(head_[i]); };
    if (head_.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
      mode_ = Mode::UTF16LE;
      head_.erase(0, 2);
      return true;
    }
    if (head_.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
      mode_ = Mode::UTF16BE;
      head_.erase(0, 2);
      return true;
    }
    static constexpr unsigned char kUTF8Mark[] = {0xEF, 0xBB, 0xBF};
    std::size_t same = 0;
    while (same < head_.size() && same < 3 && b(same) == kUTF8Mark[same]) ++same;
    if (same == 3) {
      mode_ = Mode::UTF8;
      head_.erase(0, 3);
      return true;
    }
    // A prefix of a mark waits for more; one byte could still be either
    // UTF-16 mark.
    const bool maybe16 = head_.size() == 1 && (b(0) == 0xFF || b(0) == 0xFE);
    if (same == head_.size() || maybe16) return false;
    mode_ = Mode::UTF8;
    return true;
  }

  base::Status unit(unsigned char byte, std::string& out) {
    if (!haveByte_) {
      byte_ = byte;
      haveByte_ = true;
      return base::Ok();
    }
    haveByte_ = false;
    const char32_t u = mode_ == Mode::UTF16LE ? static_cast<char32_t>(byte_ | (byte << 8))
                                              : static_cast<char32_t>((byte_ << 8) | byte);
    if (high_ != 0) {
      if (u < 0xDC00 || u > 0xDFFF) return unpaired();
      base::AppendRune(out, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
      high_ = 0;
      return base::Ok();
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      return base::Ok();
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return unpaired();
    base::AppendRune(out, u);
    return base::Ok();
  }
  static base::Error unpaired() { return base::Error("config file is not valid UTF-16 (unpaired surrogate)"); }

  Mode mode_ = Mode::Start;
  std::string head_;  // the first bytes, until they tell the encoding
  bool haveByte_ = false;
  unsigned char byte_ = 0;
  char32_t high_ = 0;  // a high surrogate waiting for its low one
};

// Splits the bytes of a file, given in pieces of any size, into lines and
// applies each. The result depends only on the bytes, never on how they were
// cut: a line is applied once its line feed (or the end) is seen, and the
// size bound applies at the byte where it is crossed.
class Reader {
 public:
  // False once an error has ended the reading; that error is then final.
  base::Status Feed(std::string_view data) {
    const std::uint64_t room = kMaxFileBytes - total_;
    const bool over = data.size() > room;
    if (over) data = data.substr(0, static_cast<std::size_t>(room));
    total_ += data.size();
    text_.clear();
    if (base::Status st = decoder_.Feed(data, text_); !st) return st;
    if (base::Status st = lines(text_); !st) return st;
    if (over) return base::Error("config file too large (more than 4 MiB)");
    return base::Ok();
  }

  // The last line (which needs no line feed), then validation.
  base::Result<Config> Finish() {
    text_.clear();
    if (base::Status st = decoder_.Finish(text_); !st) return st.error();
    if (base::Status st = lines(text_); !st) return st.error();
    if (!pending_.empty()) {
      const std::string last = std::move(pending_);
      pending_.clear();
      if (base::Status st = applyLast(last); !st) return st.error();
    }
    if (base::Status st = validate(c_); !st) return st.error();
    return std::move(c_);
  }

 private:
  static base::Error tooLong() {
    return base::Errorf("config line too long (more than %zu bytes)", kMaxLineBytes);
  }

  base::Status lines(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + data.size() > kMaxLineBytes) return tooLong();
        pending_.append(data);
        break;
      }
      sawLineFeed_ = true;
      if (pending_.size() + nl > kMaxLineBytes) return tooLong();
      if (pending_.empty()) {
        if (base::Status st = apply(data.substr(0, nl)); !st) return st;
      } else {
        pending_.append(data.substr(0, nl));
        const std::string whole = std::move(pending_);
        pending_.clear();
        if (base::Status st = apply(whole); !st) return st;
      }
      data.remove_prefix(nl + 1);
    }
    return base::Ok();
  }

  // A file without a single line feed whose lines end in carriage returns
  // (the old Mac convention) is read line by line; anywhere else a carriage
  // return is white space.
  base::Status applyLast(std::string_view last) {
    if (sawLineFeed_ || last.find('\r') == std::string_view::npos) return apply(last);
    while (!last.empty()) {
      const std::size_t cr = last.find('\r');
      if (base::Status st = apply(last.substr(0, cr)); !st) return st;
      if (cr == std::string_view::npos) break;
      last.remove_prefix(cr + 1);
    }
    return base::Ok();
  }

  base::Status apply(std::string_view raw) {
    ++line_;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return applyLine(c_, raw, line_);
  }

  Config c_ = Default();
  Decoder decoder_;
  std::string text_;       // the decoded text of the piece at hand
  std::string pending_;    // the start of a line whose line feed is still to come
  bool sawLineFeed_ = false;
  std::int64_t line_ = 0;  // lines applied so far
  std::uint64_t total_ = 0;
};

}  // namespace

base::Result<Config> Parse(std::string_view text) {
  Reader r;
  if (base::Status st = r.Feed(text); !st) return st.error();
  return r.Finish();
}

namespace {

// An output written over the settings file would leave a file the next
// start cannot load.
base::Status refuseOutputOverConfig(const Config& c, const std::string& path) {
  const std::pair<const char*, const std::string*> outputs[] = {
      {"statusfile", &c.StatusFile}, {"metricsfile", &c.MetricsFile},
      {"driftfile", &c.DriftFile}, {"logfile", &c.LogFile}};
  for (const auto& [name, value] : outputs) {
    if (!value->empty() && base::SameFile(*value, path)) {
      return base::Errorf("%s %s is the configuration file itself", name, value->c_str());
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto file = base::OpenRegularFile(path);
  if (!file) return file.error();
  Reader r;
  char buf[65536];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (base::Status st = r.Feed(std::string_view(buf, *n)); !st) return st.error();
  }
  auto c = r.Finish();
  if (!c) return c;
  if (base::Status st = refuseOutputOverConfig(*c, path); !st) return st.error();
  c->Path = path;
  return c;
}

std::vector<std::string> RestartNeeded(const Config& running, const Config& next) {
  Config a = running, b = next;
  a.Sources.clear();
  b.Sources.clear();
  a.LineWarnings.clear();
  b.LineWarnings.clear();
  b.Path = a.Path;
  std::vector<std::string> names;
  // Each known directive that differs is named and then made equal, so
  // that whatever is left over is told as well.
  const auto field = [&](const char* name, auto Config::*member) {
    if (a.*member == b.*member) return;
    names.emplace_back(name);
    b.*member = a.*member;
  };
  field("minsources", &Config::MinSources);
  field("makestep", &Config::MakeStep);
  field("minpoll", &Config::MinPoll);
  field("maxpoll", &Config::MaxPoll);
  field("maxdistance", &Config::MaxDistance);
  field("maxdelay", &Config::MaxDelay);
  field("driftfile", &Config::DriftFile);
  field("rtcsync", &Config::RTCSync);
  field("hwtimestamp", &Config::HWTimestamp);
  field("leapsecmode", &Config::LeapMode);
  field("maxslewrate", &Config::MaxSlewRate);
  field("corrtimeratio", &Config::CorrTimeRatio);
  field("offline", &Config::Offline);
  field("initstepslew", &Config::InitStepSlew);
  field("logfile", &Config::LogFile);
  field("discipline", &Config::Discipline);
  if (a.LogSizeBytes != b.LogSizeBytes || a.LogKeep != b.LogKeep) {
    names.emplace_back("logsize");
    b.LogSizeBytes = a.LogSizeBytes;
    b.LogKeep = a.LogKeep;
  }
  field("statusfile", &Config::StatusFile);
  field("metricsfile", &Config::MetricsFile);
  field("ntstrustedcerts", &Config::NTSTrustedCerts);
  field("nosystemcert", &Config::NoSystemCert);
  field("nocerttimecheck", &Config::NoCertTimeCheck);
  field("ntsdumpdir", &Config::NTSDumpDir);
  field("ntsrefresh", &Config::NTSRefresh);
  field("controlpipe", &Config::ControlPipe);
  if (!(a == b)) names.emplace_back("other directives");
  return names;
}

namespace {

// The rates the disciplines apply at most, in ppm: the classic one slews and
// trims within the adjuster's frequency bound, the adaptive one adds its
// phase rate up to the adjuster's widest bound (10 %).
constexpr double kClassicMaxRatePPM = 500;
constexpr double kAdaptiveMaxRatePPM = 100000;
constexpr std::int64_t kLeastPoll = 3;
constexpr std::int64_t kMostPoll = 17;
// A pool without maxsources (or below 1) gives this many.
constexpr std::int64_t kPoolSources = 4;

std::string num(double v) { return base::Sprintf("%g", v); }

}  // namespace

std::vector<std::string> Warnings(const Config& c) {
  std::vector<std::string> out;
  const auto add = [&out](std::string text) { out.push_back(std::move(text)); };
  const bool adaptive = c.Discipline == DisciplineAdaptive;

  // Read, but nothing in this build acts on them.
  if (c.HWTimestamp) add("hwtimestamp is read but not used: packets are timestamped by software");
  if (c.Offline) add("offline is read but not used: every source is polled from the start");
  for (const Source& s : c.Sources) {
    if (!s.KeyFile.empty() && s.NTS) {
      add(base::Sprintf("keyfile is not used with nts: %s %s is polled with NTS", s.Kind.c_str(),
                        s.Address.c_str()));
    }
  }
  if (c.InitStepSlew) {
    add(base::Sprintf("initstepslew is read but not used: no source is asked before the others; "
                      "the clock is stepped as makestep says (%gs/%lld)",
                      c.MakeStep.Threshold, static_cast<long long>(c.MakeStep.Limit)));
  }
  if (!adaptive && c.CorrTimeRatio != 1) {
    add("corrtimeratio is read but not used: only the adaptive discipline uses it");
  }

  // Values that load but cannot work as meant.
  if (!(c.MakeStep.Threshold > 0) && c.MakeStep.Limit != 0) {
    add(base::Sprintf("makestep %s %lld cannot work as meant: a threshold that is not positive "
                      "steps every offset, however small",
                      num(c.MakeStep.Threshold).c_str(), static_cast<long long>(c.MakeStep.Limit)));
  }
  if (c.MaxDistance <= 0) {
    add(base::Sprintf("maxdistance %s cannot work: no source is ever within it, so the clock is "
                      "never updated",
                      base::FormatDuration(c.MaxDistance).c_str()));
  }
  if (c.MaxDelay <= 0) {
    add(base::Sprintf("maxdelay %s cannot work: every sample is rejected, so the clock is never "
                      "updated",
                      base::FormatDuration(c.MaxDelay).c_str()));
  }
  if (!(c.MaxSlewRate > 0)) {
    add(base::Sprintf("maxslewrate %s cannot work: a rate bound must be positive; %g ppm is used",
                      num(c.MaxSlewRate).c_str(), kClassicMaxRatePPM));
  } else if (!adaptive && c.MaxSlewRate > kClassicMaxRatePPM) {
    add(base::Sprintf("maxslewrate %s is more than the classic discipline applies: it slews and "
                      "trims at most %g ppm",
                      num(c.MaxSlewRate).c_str(), kClassicMaxRatePPM));
  } else if (adaptive && c.MaxSlewRate > kAdaptiveMaxRatePPM) {
    add(base::Sprintf("maxslewrate %s is more than the adaptive discipline applies: at most %g ppm",
                      num(c.MaxSlewRate).c_str(), kAdaptiveMaxRatePPM));
  }
  if (adaptive && !(c.CorrTimeRatio > 0)) {
    add(base::Sprintf("corrtimeratio %s cannot work: it must be positive; 1 is used",
                      num(c.CorrTimeRatio).c_str()));
  }
  std::int64_t selectable = 0;
  for (const Source& s : c.Sources) {
    if (s.NoSelect) continue;
    selectable += s.Kind == SourceKindPool ? (s.MaxSources < 1 ? kPoolSources : s.MaxSources) : 1;
  }
  if (c.MinSources > selectable) {
    add(base::Sprintf("minsources %lld is more than the %lld selectable sources configured can "
                      "give: the clock is never updated",
                      static_cast<long long>(c.MinSources), static_cast<long long>(selectable)));
  }
  for (const Source& s : c.Sources) {
    const auto outside = [](std::int64_t v) { return v >= 1 && (v < kLeastPoll || v > kMostPoll); };
    if (outside(s.MinPoll)) {
      add(base::Sprintf("%s %s minpoll %lld is outside 3 to 17: it is used as it is",
                        s.Kind.c_str(), s.Address.c_str(), static_cast<long long>(s.MinPoll)));
    }
    if (outside(s.MaxPoll)) {
      add(base::Sprintf("%s %s maxpoll %lld is outside 3 to 17: it is used as it is",
                        s.Kind.c_str(), s.Address.c_str(), static_cast<long long>(s.MaxPoll)));
    }
    const std::int64_t minPoll = s.MinPoll >= 1 ? s.MinPoll : c.MinPoll;
    const std::int64_t maxPoll = s.MaxPoll >= 1 ? s.MaxPoll : c.MaxPoll;
    if (minPoll > maxPoll) {
      add(base::Sprintf("%s %s minpoll %lld is above its maxpoll %lld: its poll cannot stay "
                        "within both",
                        s.Kind.c_str(), s.Address.c_str(), static_cast<long long>(minPoll),
                        static_cast<long long>(maxPoll)));
    }
  }
  out.insert(out.end(), c.LineWarnings.begin(), c.LineWarnings.end());
  return out;
}

std::string DefaultConfigPath() {
  auto exe = base::ExecutablePath();
  if (!exe) return "horolin.cfg";
  return base::JoinPath(base::DirName(*exe), "horolin.cfg");
}

}  // namespace horolin::config
