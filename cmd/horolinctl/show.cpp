// The text of the daemon's replies. Every figure comes from the reply
// document as it is, in its own unit: seconds with nine decimals (the
// documents' own precision), ppm with six.
#include <algorithm>
#include <cmath>

#include "cmd/horolinctl/app.h"
#include "internal/base/format.h"

namespace horolin::ctl {

namespace {

using base::JSONValue;

// Folds a missing key and a null into nullptr, so that the formatters below need one test for both
// and print "-".
const JSONValue* field(const JSONValue& doc, const char* key) {
  const JSONValue* v = doc.Find(key);
  return v != nullptr && !v->IsNull() ? v : nullptr;
}

// sign is turned off for figures that are sizes, such as delays and error bounds. 0.0125 gives
// "+0.012500000 s" with it and "0.012500000 s" without.
std::string seconds(const JSONValue* v, bool sign = true) {
  if (v == nullptr || !v->IsNumber()) return "-";
  return base::Sprintf(sign ? "%+.9f s" : "%.9f s", v->Number());
}

std::string ppm(const JSONValue* v, bool sign = true) {
  if (v == nullptr || !v->IsNumber()) return "-";
  return base::Sprintf(sign ? "%+.6f ppm" : "%.6f ppm", v->Number());
}

// JSON numbers arrive as doubles; the cast drops any fraction and gives the format the type it
// expects.
std::string integer(const JSONValue* v) {
  if (v == nullptr || !v->IsNumber()) return "-";
  return base::Sprintf("%lld", static_cast<long long>(v->Number()));
}

// 45s, 12m, 5h, 3d: an age or a wait at a glance.
std::string shortAge(const JSONValue* v) {
  if (v == nullptr || !v->IsNumber()) return "-";
  // A negative age, as after a clock change, shows as 0s.
  const double s = std::max(0.0, v->Number());
  // Each unit lasts until the next one reaches ten, so a value keeps at least two digits after the
  // change: 599 gives 599s, 600 gives 10m, 35999 gives 599m, 36000 gives 10h and 864000 gives 10d.
  // Fractions are cut, not rounded: 700 gives 11m.
  if (s < 600) return base::Sprintf("%llds", static_cast<long long>(s));
  if (s < 36000) return base::Sprintf("%lldm", static_cast<long long>(s / 60));
  if (s < 86400 * 10) return base::Sprintf("%lldh", static_cast<long long>(s / 3600));
  return base::Sprintf("%lldd", static_cast<long long>(s / 86400));
}

const char* leapText(const JSONValue* v) {
  // A missing or non-numeric value is taken as 3, which shares the default with any other unknown
  // number: without word from the daemon the clock is not called synchronised.
  switch (v && v->IsNumber() ? static_cast<int>(v->Number()) : 3) {
    case 0: return "normal";
    case 1: return "insert second";
    case 2: return "delete second";
    default: return "not synchronised";
  }
}

// "insertion at 2027-07-01T00:00:00Z (sources), step", "none pending, smear",
// with the smear's figures while it runs.
std::string leapSecondText(const JSONValue& l) {
  const JSONValue* mode = field(l, "mode");
  const std::string m = mode ? mode->String() : "-";
  const JSONValue* pending = field(l, "pending");
  if (!(pending && pending->Bool())) return "none pending, " + m;
  const JSONValue* kind = field(l, "kind");
  const JSONValue* at = field(l, "at");
  const JSONValue* from = field(l, "from");
  std::string out = base::Sprintf("%s at %s (%s), %s", kind ? kind->String().c_str() : "-",
                                  at ? at->String().c_str() : "-", from ? from->String().c_str() : "-", m.c_str());
  const JSONValue* smearing = field(l, "smearing");
  if (smearing && smearing->Bool()) {
    out += ": smearing " + ppm(field(l, "smear_rate_ppm")) + ", " + seconds(field(l, "smear_offset_seconds")) +
           " from UTC";
  }
  return out;
}

std::string sourceName(const JSONValue& s) {
  // The conditional yields a temporary string, whose life the reference extends to the end of the
  // function.
  const std::string& name = s.Find("name") ? s.Find("name")->String() : std::string();
  const std::string& addr = s.Find("address") ? s.Find("address")->String() : std::string();
  // A source configured by its address would otherwise show it twice.
  if (name.empty() || name == addr) return addr;
  return name + " (" + addr + ")";
}

// "%-Ns", never cut.
std::string pad(const std::string& s, std::size_t n) {
  // A long name pushes its row to the right instead of losing its end. The size test also guards
  // the subtraction, which is unsigned and would wrap to a huge count.
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

constexpr struct {
  char marker;
  const char* selection;
  const char* meaning;
} kMarkers[] = {
    {'*', "selected", "selected: the reference, combined with the others"},
    {'+', "combined", "combined into the clock's offset"},
    {'=', "too few", "agrees, but fewer sources agree than minsources asks for"},
    {'-', "not combined", "agrees, but left out as the farthest from the others"},
    {'x', "falseticker", "falseticker: its interval misses the one the others share"},
    {'~', "too far", "too far: root distance over maxdistance"},
    {'!', "not synchronised", "its server says it is not synchronised"},
    {'.', "no samples", "answers, but has no sample in its filter yet"},
    {'?', "unreachable", "unreachable: none of the last eight polls answered"},
    {'#', "noselect", "noselect: polled, never selected"},
    {'/', "no majority", "no majority: disagrees with as many as agree, nothing tells which is right"},
    {'%', "wanders", "wanders: its own samples show its time wandering; steadier sources are followed"},
};

}  // namespace

// An unknown or empty selection gives a blank, which keeps the columns in place.
char selectionMarker(const std::string& selection) {
  for (const auto& m : kMarkers) {
    if (selection == m.selection) return m.marker;
  }
  return ' ';
}

std::string trackingText(const JSONValue& doc) {
  std::string out;
  const auto line = [&out](const char* label, const std::string& value) {
    out += base::Sprintf("%-17s: %s\n", label, value.c_str());
  };
  const JSONValue* ref = field(doc, "reference");
  line("Reference source", ref ? sourceName(*ref) : "none");
  line("Stratum", integer(field(doc, "stratum")));
  const JSONValue* last = field(doc, "last_update");
  line("Reference time", last ? last->String() : "never");
  // The discipline's own estimates, where the daemon reports them.
  if (doc.Find("current_offset_seconds")) line("Current offset", seconds(field(doc, "current_offset_seconds")));
  line("Last offset", seconds(field(doc, "last_offset_seconds")));
  if (doc.Find("rms_offset_seconds")) line("RMS offset", seconds(field(doc, "rms_offset_seconds"), false));
  line("Frequency", ppm(field(doc, "frequency_ppm")));
  if (doc.Find("residual_frequency_ppm")) line("Residual freq", ppm(field(doc, "residual_frequency_ppm")));
  if (doc.Find("skew_ppm")) line("Skew", ppm(field(doc, "skew_ppm"), false));
  line("Root delay", seconds(field(doc, "root_delay_seconds"), false));
  line("Root dispersion", seconds(field(doc, "root_dispersion_seconds"), false));
  if (doc.Find("update_interval_seconds")) {
    const JSONValue* u = field(doc, "update_interval_seconds");
    line("Update interval", u ? base::Sprintf("%.1f s", u->Number()) : "-");
  }
  line("Leap status", leapText(field(doc, "leap")));
  // The leap second in hand, where the daemon reports one (or a mode other
  // than the default).
  if (const JSONValue* ls = field(doc, "leap_second"); ls != nullptr) line("Leap second", leapSecondText(*ls));
  const JSONValue* sync = field(doc, "synchronised");
  line("Synchronised", sync && sync->Bool() ? "yes" : "no");
  const JSONValue* disc = field(doc, "discipline");
  line("Discipline", disc ? disc->String() : "-");
  line("Updates", integer(field(doc, "updates")) + " (steps " + integer(field(doc, "steps")) + ")");
  return out;
}

std::string sourcesText(const JSONValue& doc, bool verbose) {
  std::string out;
  if (verbose) {
    out += "  .-- state of the source:\n";
    for (const auto& m : kMarkers) out += base::Sprintf("  | %c %s\n", m.marker, m.meaning);
    out += "  |   Poll: the interval; Reach: the last eight polls in octal, 377 all answered;\n"
           "  |   LastRx: since the last valid reply; Next: until the next poll;\n"
           "  |   Offset: positive when the clock is behind the source, with the bound\n"
           "  |   within which the source holds true time\n";
  }
  // The spacing of this heading follows the widths in the row format below; a change to one needs
  // the same change to the other.
  out += "S Name/Address                     Stratum  Poll Reach LastRx  Next  Offset            "
         "Error bound      Auth\n";
  // A missing or null list becomes an empty array, so the table is just its heading. The loop
  // keeps the temporary array alive while it runs.
  for (const JSONValue& s : field(doc, "sources") ? doc.Find("sources")->Array() : base::JSONArray{}) {
    const JSONValue* sel = field(s, "selection");
    const JSONValue* reach = field(s, "reach");
    const JSONValue* auth = field(s, "auth");
    // reach is a bit per poll printed in octal, so 255 with all eight bits set shows as 377, and a
    // missing one as 0. The plus-minus sign is two bytes in UTF-8 but one column wide; it stands
    // outside the padded field, where it cannot upset the width.
    out += base::Sprintf(
        "%c %s %7s %5s %5o %6s %5s  %-16s  \xc2\xb1%-15s %s\n", selectionMarker(sel ? sel->String() : ""),
        pad(sourceName(s), 32).c_str(), integer(field(s, "stratum")).c_str(),
        shortAge(field(s, "poll_seconds")).c_str(),
        static_cast<unsigned>(reach && reach->IsNumber() ? reach->Number() : 0),
        shortAge(field(s, "last_sample_age_seconds")).c_str(),
        shortAge(field(s, "next_poll_seconds")).c_str(), seconds(field(s, "offset_seconds")).c_str(),
        seconds(field(s, "error_bound_seconds"), false).c_str(),
        auth && auth->IsString() ? auth->String().c_str() : "none");
  }
  return out;
}

std::string sourceStatsText(const JSONValue& doc) {
  std::string out;
  const base::JSONArray& sources = field(doc, "sources") ? doc.Find("sources")->Array() : base::JSONArray{};
  // The regression's figures where the discipline keeps them, else the filter's.
  const bool regression = std::any_of(sources.begin(), sources.end(),
                                      [](const JSONValue& s) { return field(s, "stats") != nullptr; });
  if (regression) {
    out += "Name/Address                     Samples Runs   Span  Frequency        Skew             "
           "Offset            Std dev\n";
  } else {
    out += "Name/Address                     Samples  Offset            Delay            Jitter      "
           "     Dispersion\n";
  }
  for (const JSONValue& s : sources) {
    if (regression) {
      const JSONValue* st = field(s, "stats");
      // Stands in for a source that has no stats, so that its row stays in the table and the one
      // format call serves both cases.
      const JSONValue empty;
      const JSONValue& x = st ? *st : empty;
      out += base::Sprintf("%s %7s %4s %6s  %-15s  %-15s  %-16s  %s\n", pad(sourceName(s), 32).c_str(),
                           integer(field(x, "samples")).c_str(), integer(field(x, "runs")).c_str(),
                           shortAge(field(x, "span_seconds")).c_str(), ppm(field(x, "frequency_ppm")).c_str(),
                           ppm(field(x, "skew_ppm"), false).c_str(), seconds(field(x, "offset_seconds")).c_str(),
                           seconds(field(x, "stddev_seconds"), false).c_str());
    } else {
      // Here the figures are read from the source itself and not from a nested object. Just the
      // offset carries a sign, as the other three are sizes.
      out += base::Sprintf("%s %7s  %-16s  %-15s  %-15s  %s\n", pad(sourceName(s), 32).c_str(),
                           integer(field(s, "samples")).c_str(), seconds(field(s, "offset_seconds")).c_str(),
                           seconds(field(s, "delay_seconds"), false).c_str(),
                           seconds(field(s, "jitter_seconds"), false).c_str(),
                           seconds(field(s, "dispersion_seconds"), false).c_str());
    }
  }
  return out;
}

}  // namespace horolin::ctl
