// The metricsfile: the status report in the Prometheus text exposition
// format (0.0.4). Names carry their unit, counters end in _total, and each
// source's series are labelled with its name and address.
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/engine/status.h"

namespace horolin::engine {

namespace {

// A label value: backslash, double quote and line feed escaped, invalid
// UTF-8 replaced, as the format requires.
std::string labelValue(std::string_view s) {
  // Walks the value rune by rune, not byte by byte, so that a multi-byte character is copied
  // whole. For example a"b\c becomes a\"b\\c, which cannot end the quotes that callers put around
  // it.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = base::DecodeRune(s, i, len);
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == base::kRuneError) {
      // The rune is encoded afresh instead of copying s.substr(i, len), because those source bytes
      // may be the ones that are not valid UTF-8.
      base::AppendRune(out, r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Formats a double for a sample line. JSONNumber gives null where JSON has no number for the
// value; the exposition format has no null but accepts NaN, so that one word is swapped and other
// text passes unchanged.
std::string sample(double v) {
  const std::string s = base::JSONNumber(v);
  return s == "null" ? "NaN" : s;
}

// Builds the text by appending. A sample takes the name of the family started last, so family must
// come before the first value, and all samples of one family must be written before the next one
// starts.
class Exposition {
 public:
  // Starts a family; its samples follow.
  void family(const char* name, const char* type, const char* help) {
    out_ += base::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    name_ = name;
  }
  // Writes one sample line. After family horolin_running, value("1") gives "horolin_running 1";
  // with labels the name is followed by them in braces. Nothing is escaped here, so free text in a
  // label must have gone through labelValue already.
  void value(const std::string& v, const std::string& labels = {}) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + v + "\n";
  }
  // Moves the text out, so it is called once, after the last sample.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string name_;
};

}  // namespace

// Renders the report family by family: first the state of the clock and process, then the
// discipline's figures and any leap second, last the sources. Figures that may be missing are left
// out with their header instead of being written as 0, so a reader can tell "not known" from a
// real zero.
std::string statusMetrics(const StatusReport& r) {
  const DisciplineFigures& f = r.Figures;
  Exposition x;
  x.family("horolin_synchronised", "gauge",
           "Whether the clock is synchronised: updated lately, the clock taking it, and enough "
           "sources agree (1) or not (0).");
  x.value(r.Synchronised ? "1" : "0");
  x.family("horolin_running", "gauge", "Whether horolin runs (0 in the file written as it stops).");
  x.value(r.Running ? "1" : "0");
  // A killed process leaves its last file behind with running 1: whether
  // that process still runs is for the reader to ask.
  x.family("horolin_process_info", "gauge", "The process that wrote this file.");
  x.value("1", "pid=\"" + std::to_string(r.Writer.ID) + "\"");
  // 0 stands for no start time; writing it would claim a start in 1970.
  if (r.Writer.StartUnixMillis != 0) {
    x.family("horolin_process_start_time_seconds", "gauge",
             "When the process that wrote this file started, in seconds since the Unix epoch.");
    // Three decimals keep the milliseconds: 1700000000123 is written as 1700000000.123.
    x.value(base::Sprintf("%.3f", static_cast<double>(r.Writer.StartUnixMillis) / 1000));
  }
  std::int64_t selected = 0;
  // Counts over r.Sources itself, not over the list without duplicates that is built further down.
  for (const auto& s : r.Sources) selected += s.State == SourceState::Selected ? 1 : 0;
  x.family("horolin_selected_sources", "gauge", "Number of sources the clock follows now.");
  x.value(std::to_string(selected));
  x.family("horolin_last_offset_seconds", "gauge",
           "Combined offset of the latest clock update (positive: the clock was behind).");
  x.value(base::SecondsText(f.LastOffset));
  x.family("horolin_frequency_ppm", "gauge", "Frequency correction applied to the clock.");
  x.value(sample(f.FreqPPM));
  // The discipline's own figures, where it has them.
  const auto known = [&x](const std::optional<double>& v, const char* name, const char* help) {
    // Tested before the family starts, so an absent figure leaves neither a header nor a sample.
    if (!v) return;
    x.family(name, "gauge", help);
    x.value(sample(*v));
  };
  known(f.CurrentOffset, "horolin_current_offset_seconds",
        "The discipline's estimate of the clock's offset now (positive: behind).");
  known(f.RMSOffset, "horolin_rms_offset_seconds", "Root mean square of the clock updates' offsets.");
  known(f.ResidualFreqPPM, "horolin_residual_frequency_ppm",
        "What the latest estimate says is still wrong in the frequency correction.");
  known(f.SkewPPM, "horolin_skew_ppm", "Standard error of the frequency correction.");
  known(f.UpdateInterval, "horolin_update_interval_seconds", "Time between the last two clock updates.");
  // Delay and dispersion describe the path to a reference and are dropped without one; stratum and
  // leap below are written either way.
  if (r.HasReference) {
    x.family("horolin_root_delay_seconds", "gauge",
             "Round-trip delay to the primary reference through the selected source.");
    x.value(base::SecondsText(r.RootDelay));
    x.family("horolin_root_dispersion_seconds", "gauge",
             "Dispersion to the primary reference through the selected source.");
    x.value(base::SecondsText(r.RootDispersion));
  }
  x.family("horolin_stratum", "gauge", "Stratum of this clock (16: not synchronised).");
  x.value(std::to_string(r.Stratum));
  x.family("horolin_leap", "gauge", "Leap indicator (0 none, 1 insert, 2 delete, 3 not synchronised).");
  x.value(std::to_string(r.Leap));
  x.family("horolin_updates_total", "counter", "Clock updates since the start.");
  x.value(std::to_string(f.Updates));
  x.family("horolin_steps_total", "counter", "Clock steps since the start.");
  x.value(std::to_string(f.Steps));
  // Before the first update the time is zero and the family is omitted, while
  // horolin_updates_total is still written.
  if (!f.LastUpdate.IsZero()) {
    x.family("horolin_last_update_timestamp_seconds", "gauge",
             "Time of the latest clock update, in seconds since 1970.");
    // SecondsText takes nanoseconds, so it serves for a UnixNanos reading as it does for a
    // duration.
    x.value(base::SecondsText(f.LastUpdate.UnixNanos()));
  }
  x.family("horolin_status_timestamp_seconds", "gauge",
           "When this file was written, in seconds since 1970.");
  x.value(base::SecondsText(r.Time.UnixNanos()));
  x.family("horolin_discipline_info", "gauge", "The clock discipline in use.");
  x.value("1", "discipline=\"" + labelValue(f.Discipline) + "\"");
  if (r.LeapSecond) {
    const leap::Status& l = *r.LeapSecond;
    x.family("horolin_leap_second_pending", "gauge",
             "A leap second pending: 1 an insertion, -1 a deletion, 0 none.");
    // The sign is read only while a leap second is pending; otherwise the sample is 0 whatever
    // sign holds.
    x.value(l.pending ? std::to_string(l.sign) : "0");
    if (l.pending) {
      x.family("horolin_leap_second_timestamp_seconds", "gauge",
               "The midnight the pending leap second ends at, in seconds since 1970.");
      x.value(std::to_string(l.atUnix));
    }
    x.family("horolin_leap_second_mode_info", "gauge", "What horolin does at a leap second (leapsecmode, or system).");
    // The mode name goes in without labelValue, so the names ModeName returns must not contain a
    // quote, a backslash or a line feed.
    x.value("1", std::string("mode=\"") + leap::ModeName(l.mode) + "\"");
    x.family("horolin_leap_smear_offset_seconds", "gauge",
             "Smeared time minus UTC, the part of the leap second the clock has smeared (0 outside a smear).");
    x.value(sample(l.smearSeconds));
  }

  // One series per name and address: a source configured twice shows once.
  std::vector<std::pair<const SourceStatus*, std::string>> sources;
  // Names and addresses are compared unescaped. Two series with the same name and labels would
  // make the exposition invalid, hence the set.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : r.Sources) {
    // insert reports false in second for a pair already seen, so the first entry in report order
    // is kept and later ones are skipped.
    if (!seen.insert({s.Name, s.Address}).second) continue;
    // Keeps a pointer into r.Sources, which stays valid because r is not changed here, and builds
    // the escaped labels once for all the families below.
    sources.emplace_back(&s, "name=\"" + labelValue(s.Name) + "\",address=\"" +
                                 labelValue(s.Address) + "\"");
  }
  // Writes one family across all sources, because the format wants a family's samples together;
  // looping over sources on the outside would scatter them. get returns nothing for a source that
  // has no such figure.
  const auto perSource = [&](const char* name, const char* help, auto get) {
    bool started = false;
    for (const auto& [s, labels] : sources) {
      const std::optional<std::string> v = get(*s);
      if (!v) continue;
      // The header waits for the first value. If the first of two sources has none, it is written
      // at the second; if neither has one, the family does not appear.
      if (!started) x.family(name, "gauge", help);
      started = true;
      x.value(*v, labels);
    }
  };
  using V = std::optional<std::string>;
  perSource("horolin_source_selected", "Whether the clock follows this source now.",
            [](const SourceStatus& s) -> V { return s.State == SourceState::Selected ? "1" : "0"; });
  // Taken from State, not from the Reach register: any state other than Unreachable counts as 1.
  perSource("horolin_source_reachable", "Whether one of the last eight polls was answered.",
            [](const SourceStatus& s) -> V { return s.State == SourceState::Unreachable ? "0" : "1"; });
  perSource("horolin_source_stratum", "Stratum of the source's last valid reply.",
            [](const SourceStatus& s) -> V { return std::to_string(s.Stratum); });
  perSource("horolin_source_reach", "Reachability register of the last eight polls (bit 0 newest).",
            [](const SourceStatus& s) -> V { return std::to_string(s.Reach); });
  perSource("horolin_source_offset_seconds", "Offset of the source's best sample.",
            [](const SourceStatus& s) -> V { return base::SecondsText(s.Offset); });
  perSource("horolin_source_delay_seconds", "Round-trip delay of the source's best sample.",
            [](const SourceStatus& s) -> V { return base::SecondsText(s.Delay); });
  perSource("horolin_source_jitter_seconds", "Jitter of the source's samples.",
            [](const SourceStatus& s) -> V { return base::SecondsText(s.Jitter); });
  perSource("horolin_source_poll_seconds", "Poll interval of the source.",
            [](const SourceStatus& s) -> V { return base::SecondsText(s.Poll); });
  perSource("horolin_source_error_bound_seconds",
            "Bound of the source's offset error (its root distance, as selection uses it).",
            [](const SourceStatus& s) -> V { return base::SecondsText(s.ErrorBound); });
  perSource("horolin_source_next_poll_seconds", "Time until the source's next poll.",
            [](const SourceStatus& s) -> V {
              if (!s.NextPollIn) return std::nullopt;
              return base::SecondsText(*s.NextPollIn);
            });
  perSource("horolin_source_last_sample_age_seconds", "Time since the source's last valid reply.",
            [](const SourceStatus& s) -> V {
              if (!s.LastSampleAge) return std::nullopt;
              return base::SecondsText(*s.LastSampleAge);
            });
  // Written by hand because the sample carries an extra auth label, which perSource cannot add.
  // The check keeps a header without samples out of the file.
  if (!sources.empty()) {
    x.family("horolin_source_auth_info", "gauge",
             "How the source's replies are authenticated: nts, key (a symmetric key) or none.");
    for (const auto& [s, labels] : sources) {
      // NTS is tested first, so a source with both NTS and a key ID shows as nts. A KeyID of 0
      // means no key.
      x.value("1", labels + ",auth=\"" + (s->NTS ? "nts" : s->KeyID != 0 ? "key" : "none") + "\"");
    }
  }
  perSource("horolin_source_nts_cookies", "NTS cookies in hand for the source.",
            [](const SourceStatus& s) -> V {
              // A source without NTS gets no series, so a 0 here means an NTS source that has run
              // out of cookies.
              if (!s.NTS) return std::nullopt;
              return std::to_string(s.NTSCookies);
            });
  perSource("horolin_source_nts_last_key_exchange_timestamp_seconds",
            "Time of the source's last NTS key exchange, in seconds since 1970.",
            [](const SourceStatus& s) -> V {
              // An NTS source that has no key exchange time yet is skipped too.
              if (!s.NTS || s.NTSLastKE.IsZero()) return std::nullopt;
              return base::SecondsText(s.NTSLastKE.UnixNanos());
            });
  return x.take();
}

}  // namespace horolin::engine
