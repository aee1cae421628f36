// The state behind the status and metrics files, and the statusfile's JSON.
#include "internal/engine/status.h"

#include <algorithm>

#include "internal/base/atomicfile.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/engine/health.h"
#include "internal/engine/engine.h"

namespace horolin::engine {

namespace {

// Compared against whole Unix seconds in publishReport: a tick in second 90 counts as a table
// tick, one in second 100 does not (100 % 30 = 10).
constexpr std::int64_t kStatusEverySeconds = 30;
// Also the ceiling gatherStatus puts on a stratum derived from a reference.
constexpr int kUnsynchronisedStratum = 16;
constexpr int kUnsynchronisedLeap = 3;

// Name and address must both match: entries that share just one of them stay separate, while two
// entries equal in both would both count as survivors.
bool isSurvivor(const ntp::PeerSnapshot& s, const std::vector<ntp::PeerSnapshot>& survivors) {
  return std::any_of(survivors.begin(), survivors.end(),
                     [&](const auto& v) { return v.Address == s.Address && v.Name == s.Name; });
}

// The result goes into the JSON as it is, so an absent duration becomes a bare null, distinct from
// a measured zero.
std::string jsonSecondsOrNull(const std::optional<base::Duration>& d) {
  return d ? base::SecondsText(*d) : "null";
}

// A zero Instant means "never happened" in these reports, so it is written as null and not as a
// date.
std::string jsonTimeOrNull(base::Instant t) {
  return t.IsZero() ? "null" : base::JSONQuote(base::UTCText(t));
}

}  // namespace

const char* sourceStateName(SourceState s) {
  switch (s) {
    case SourceState::Selected: return "selected";
    case SourceState::NotSelected: return "not selected";
    case SourceState::Unreachable: return "unreachable";
  }
  // Reached just by a value outside the enumerators. With no default case above, compilers that
  // check switches can still warn when a new state is added without a name.
  return "not selected";
}

// These strings are more than display text: judgeSynchronised compares a source's Selection with
// "no majority", so a change of that wording has to be made in both places.
const char* selectionName(ntp::Verdict v, bool reference, bool enough) {
  switch (v) {
    case ntp::Verdict::Survivor:
      // Tested before the reference: with minSources 3 and two survivors, both read "too few", the
      // first one included.
      if (!enough) return "too few";
      return reference ? "selected" : "combined";
    case ntp::Verdict::NotCombined: return "not combined";
    case ntp::Verdict::Falseticker: return "falseticker";
    case ntp::Verdict::TooFar: return "too far";
    case ntp::Verdict::NotSynchronised: return "not synchronised";
    case ntp::Verdict::NoSamples: return "no samples";
    case ntp::Verdict::Unreachable: return "unreachable";
    case ntp::Verdict::NoSelect: return "noselect";
    case ntp::Verdict::NoMajority: return "no majority";
    case ntp::Verdict::Wanders: return "wanders";
  }
  return "not combined";
}

// Expects the reference at the front of survivors. It builds the whole report from its arguments,
// but its word on synchronisation is provisional: judgeSynchronised runs afterwards and can
// withdraw it.
StatusReport gatherStatus(const DisciplineFigures& figures,
                          const std::vector<ntp::PeerSnapshot>& snapshots,
                          const std::vector<ntp::PeerSnapshot>& survivors,
                          std::int64_t minSources, base::Duration maxDistance, base::Instant now,
                          const std::vector<ntp::Verdict>* tickVerdicts) {
  StatusReport r;
  r.Time = now;
  r.Figures = figures;
  // A minimum of zero or less counts as one. So "enough" implies at least one survivor, which
  // survivors.front() below depends on.
  const std::int64_t needed = std::max<std::int64_t>(minSources, 1);
  const bool enough = static_cast<std::int64_t>(survivors.size()) >= needed;
  r.Synchronised = figures.Updates > 0 && enough;
  if (r.Synchronised) {
    const ntp::PeerSnapshot& ref = survivors.front();
    r.HasReference = true;
    // What the reference reports of its own path, plus the last leg to it as measured here: 10 ms
    // of root delay and 4 ms of delay give 14 ms.
    r.RootDelay = ref.RootDelay + ref.Delay;
    r.RootDispersion = ref.RootDisp + ref.Dispersion;
    // One further from the primary clock than the reference: stratum 2 gives 3. A reference at 16
    // would give 17, which is held at 16.
    r.Stratum = std::min<int>(ref.Stratum + 1, kUnsynchronisedStratum);
    r.Leap = ref.Leap;
    r.ReferenceName = ref.Name;
    r.ReferenceAddress = ref.Address;
  } else {
    r.Stratum = kUnsynchronisedStratum;
    r.Leap = kUnsynchronisedLeap;
  }
  // Selection again, for the reasons: on the same snapshots it keeps the
  // same survivors the tick did.
  std::vector<ntp::Verdict> verdicts;
  // Verdicts are read by snapshot index below, so a list of another length can't be used: its
  // entries would belong to other sources or run out.
  if (tickVerdicts != nullptr && tickVerdicts->size() == snapshots.size()) {
    verdicts = *tickVerdicts;
  } else {
    ntp::SelectionScratch scratch;
    std::vector<std::size_t> kept;
    ntp::SelectSurvivors(snapshots, minSources, maxDistance, scratch, kept, &verdicts);
  }
  r.Sources.reserve(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const ntp::PeerSnapshot& s = snapshots[i];
    SourceStatus src;
    src.Name = s.Name;
    src.Address = s.Address;
    const bool survivor = isSurvivor(s, survivors);
    // Reachability outranks survival for the state. A reachable survivor among too few is
    // NotSelected here, and its Selection tells the finer story with "too few".
    if (!s.Reachable) {
      src.State = SourceState::Unreachable;
    } else if (enough && survivor) {
      src.State = SourceState::Selected;
    } else {
      src.State = SourceState::NotSelected;
    }
    ntp::Verdict v = verdicts[i];
    // The survivors passed in overrule the verdicts both ways. When the engine stops, the list is
    // empty, so a source that the repeated selection would keep reads "not combined".
    if (survivor) {
      v = ntp::Verdict::Survivor;
    } else if (v == ntp::Verdict::Survivor) {
      v = ntp::Verdict::NotCombined;  // the tick's list has the last word
    }
    // The first survivor is the reference, and the same one supplied the root figures, stratum and
    // leap above.
    const bool reference = survivor && !survivors.empty() && survivors.front().Address == s.Address &&
                           survivors.front().Name == s.Name;
    src.Selection = selectionName(v, reference, enough);
    src.Stratum = s.Stratum;
    src.Reach = s.Reach;
    src.Offset = s.Offset;
    src.ErrorBound = s.RootDistance();
    src.Delay = s.Delay;
    src.Jitter = s.Jitter;
    src.Dispersion = s.Dispersion;
    src.Samples = s.Samples;
    // Clamped before it becomes a shift count, as a negative or oversized shift is undefined. An
    // exponent of 6 within the limits gives 64 seconds.
    const std::int64_t exp =
        std::clamp(s.Poll, ntp::MinIntervalExponent, ntp::MaxIntervalExponent);
    src.Poll = (std::int64_t{1} << exp) * base::Second;
    src.LastRecv = s.LastRecv;
    // A stopped peer keeps the zero NextPoll, which ageReport turns into no wait at all and the
    // JSON into null.
    if (!s.Stopped) src.NextPoll = s.NextPoll;
    src.NTS = s.NTS;
    src.NTSCookies = s.NTSCookies;
    src.NTSLastKE = s.NTSLastKE;
    src.KeyID = s.KeyID;
    src.KeyType = s.KeyType;
    r.Sources.push_back(std::move(src));
  }
  // Fills in LastSampleAge and NextPollIn, which the loop leaves unset, from the instants it
  // stored.
  ageReport(r, now);
  return r;
}

// Copies just the figures the discipline says it has; the rest stay empty and come out as null,
// not as a misleading zero.
void addDisciplineReport(StatusReport& r, const discipline::Report& d, bool adaptive) {
  DisciplineFigures& f = r.Figures;
  if (d.knownOffsetNow) f.CurrentOffset = d.offsetNow;
  if (d.updates > 0) f.RMSOffset = d.rmsOffset;
  // An interval needs two updates to lie between, whereas the RMS above has a value from the first
  // one.
  if (d.updates > 1) f.UpdateInterval = d.updateInterval;
  if (d.knownSkew) {
    f.ResidualFreqPPM = d.residualFreqPPM;
    f.SkewPPM = d.skewPPM;
  }
  if (!adaptive) return;  // the classic loop's figures are the filters', in every source already
  for (SourceStatus& s : r.Sources) {
    for (const discipline::SourceReport& o : d.sources) {
      if (o.name != s.Name || o.address != s.Address) continue;
      // Positional initialisation: the values must follow the order of SourceStats' fields. Most
      // are doubles, so swapping two there would still compile and mislabel the figures. A source
      // with no match keeps Stats empty.
      s.Stats = SourceStats{o.samples, o.runs, o.spanSeconds, o.freqPPM, o.skewPPM, o.offset, o.offsetSD};
      break;
    }
  }
}

// Ages are worked out anew from the stored instants, not added to, so the same report can be aged
// any number of times without error building up.
void ageReport(StatusReport& r, base::Instant now) {
  r.Time = now;
  for (SourceStatus& s : r.Sources) {
    // Cleared first, so that a source with no reply or no next poll can't keep a value from an
    // earlier call.
    s.LastSampleAge.reset();
    s.NextPollIn.reset();
    if (!s.LastRecv.IsZero()) s.LastSampleAge = now - s.LastRecv;
    // An overdue poll reads as 0, not as a negative wait.
    if (!s.NextPoll.IsZero()) s.NextPollIn = std::max<base::Duration>(s.NextPoll - now, 0);
  }
}

// With exponents in range, 6 gives 4 × 64 = 256 s; 6 and 10 together go by the larger, 4 × 1024 =
// 4096 s, cut to an hour. With no survivors the exponent stays 0 and the 4 s that follow are
// raised to a minute.
base::Duration synchronisedBound(const std::vector<ntp::PeerSnapshot>& survivors) {
  constexpr base::Duration kLeast = 1 * base::Minute, kMost = 1 * base::Hour;
  constexpr int kPolls = 4;
  std::int64_t exp = 0;
  for (const auto& s : survivors) {
    exp = std::max(exp, std::clamp(s.Poll, ntp::MinIntervalExponent, ntp::MaxIntervalExponent));
  }
  // The cap of 12 keeps the shift small and changes no result: 4 × 4096 s is already far over the
  // hour that the clamp allows.
  const base::Duration bound = kPolls * (std::int64_t{1} << std::min<std::int64_t>(exp, 12)) * base::Second;
  return std::clamp(bound, kLeast, kMost);
}

// Needs r as gatherStatus left it, with its time, figures and selection names filled in, and the
// same survivors and minSources. It only ever withdraws synchronisation: with no reason found, r
// keeps what gatherStatus decided.
void judgeSynchronised(StatusReport& r, const std::vector<ntp::PeerSnapshot>& survivors,
                       std::int64_t minSources, const SyncFacts& facts) {
  r.Running = facts.running;
  const std::int64_t needed = std::max<std::int64_t>(minSources, 1);
  const auto have = static_cast<std::int64_t>(survivors.size());
  std::string why;
  const base::Duration bound = synchronisedBound(survivors);
  // The order of the tests is the order of precedence, since just one reason is reported. A
  // stopped engine says so even if it also has no sources left.
  if (!facts.running) {
    why = "horolin has stopped";
  } else if (r.Figures.Updates == 0) {
    why = "no clock update yet";
  } else if (have < needed && std::any_of(r.Sources.begin(), r.Sources.end(), [](const SourceStatus& s) {
               return s.Selection == "no majority";
             })) {
    why = "no majority";
  } else if (have < needed) {
    why = base::Sprintf("too few sources agree (%lld, %lld needed)", static_cast<long long>(have),
                        static_cast<long long>(needed));
  } else if (!facts.clockTrouble.empty()) {
    // publishReport stores LastUpdate as a wall reading, so the report's time is reduced to one
    // too before they are subtracted. A zero LastUpdate has no age and is passed over.
    why = facts.clockTrouble;
  } else if (!r.Figures.LastUpdate.IsZero() && r.Time.WallOnly() - r.Figures.LastUpdate > bound) {
    const base::Duration age = r.Time.WallOnly() - r.Figures.LastUpdate;
    // Dividing and multiplying by a second drops the fraction: an age of 312.7 s is shown as 312
    // s.
    why = base::Sprintf("no clock update for %s (more than %s)",
                        base::FormatDuration(age / base::Second * base::Second).c_str(),
                        base::FormatDuration(bound).c_str());
  }
  if (why.empty()) return;
  r.Synchronised = false;
  r.NotSynchronisedReason = why;
  // RootDelay and RootDispersion keep their old values; readers must look at HasReference first,
  // as topFields does.
  r.HasReference = false;
  r.Stratum = kUnsynchronisedStratum;
  r.Leap = kUnsynchronisedLeap;
  r.ReferenceName.clear();
  r.ReferenceAddress.clear();
}

namespace {

std::string leapJSON(const leap::Status& l) {
  // Kind and origin mean something just while a leap is pending, so they are null otherwise. The
  // mode and the smear figures are written either way.
  const auto text = [&](const std::string& v) { return l.pending ? base::JSONQuote(v) : std::string("null"); };
  return base::Sprintf(
      "{\"pending\": %s, \"kind\": %s, \"at\": %s, \"from\": %s, \"mode\": %s, \"smearing\": %s, "
      "\"smear_offset_seconds\": %s, \"smear_rate_ppm\": %s}",
      l.pending ? "true" : "false", text(l.sign > 0 ? "insertion" : "deletion").c_str(),
      l.pending ? jsonTimeOrNull(base::Instant::FromUnixNanos(l.atUnix * base::Second)).c_str() : "null",
      text(l.from).c_str(), base::JSONQuote(leap::ModeName(l.mode)).c_str(), l.smearing ? "true" : "false",
      base::JSONNumber(l.smearSeconds).c_str(), base::JSONNumber(l.smearRatePPM).c_str());
}

// The document's members before "sources", each line ending with a comma.
std::string topFields(const StatusReport& r) {
  const DisciplineFigures& f = r.Figures;
  std::string selected;
  for (const auto& s : r.Sources) {
    // The states come from gatherStatus and judgeSynchronised leaves them alone, so sources can be
    // listed here while "synchronised" is false, for instance after a failed clock action.
    if (s.State != SourceState::Selected) continue;
    if (!selected.empty()) selected += ", ";
    selected += base::Sprintf("{\"name\": %s, \"address\": %s}", base::JSONQuote(s.Name).c_str(),
                              base::JSONQuote(s.Address).c_str());
  }
  std::string out;
  // Puts key and value in unescaped: the value must already be valid JSON, which is why strings
  // pass through JSONQuote first. The comma it ends with is removed by closeDocument if no member
  // follows.
  const auto field = [&out](const char* key, const std::string& value) {
    out += base::Sprintf("  \"%s\": %s,\n", key, value.c_str());
  };
  field("time", jsonTimeOrNull(r.Time));
  field("synchronised", r.Synchronised ? "true" : "false");
  field("not_synchronised_reason",
        r.Synchronised ? "null" : base::JSONQuote(r.NotSynchronisedReason));
  field("running", r.Running ? "true" : "false");
  field("pid", std::to_string(r.Writer.ID));
  // A start time of zero stands for unknown and is written as null, not as a date in 1970.
  field("process_start", r.Writer.StartUnixMillis == 0
                             ? "null"
                             : jsonTimeOrNull(base::Instant::FromUnixNanos(r.Writer.StartUnixMillis *
                                                                          base::Millisecond)));
  field("discipline", base::JSONQuote(f.Discipline));
  field("selected", "[" + selected + "]");
  field("last_offset_seconds", base::SecondsText(f.LastOffset));
  field("frequency_ppm", base::JSONNumber(f.FreqPPM));
  field("root_delay_seconds", r.HasReference ? base::SecondsText(r.RootDelay) : "null");
  field("root_dispersion_seconds", r.HasReference ? base::SecondsText(r.RootDispersion) : "null");
  field("stratum", std::to_string(r.Stratum));
  field("leap", std::to_string(r.Leap));
  field("updates", std::to_string(f.Updates));
  field("steps", std::to_string(f.Steps));
  field("last_update", jsonTimeOrNull(f.LastUpdate));
  // Keeps "not known" (null) apart from a figure that is known to be zero.
  const auto number = [](const std::optional<double>& v) { return v ? base::JSONNumber(*v) : "null"; };
  field("current_offset_seconds", number(f.CurrentOffset));
  field("rms_offset_seconds", number(f.RMSOffset));
  field("residual_frequency_ppm", number(f.ResidualFreqPPM));
  field("skew_ppm", number(f.SkewPPM));
  field("update_interval_seconds", number(f.UpdateInterval));
  field("reference", r.HasReference ? base::Sprintf("{\"name\": %s, \"address\": %s}",
                                                   base::JSONQuote(r.ReferenceName).c_str(),
                                                   base::JSONQuote(r.ReferenceAddress).c_str())
                                    : "null");
  // Without a leap status the key is left out altogether, unlike the members above, which turn
  // null.
  if (r.LeapSecond) field("leap_second", leapJSON(*r.LeapSecond));
  return out;
}

std::string statsJSON(const std::optional<SourceStats>& st) {
  if (!st) return "null";
  return base::Sprintf("{\"samples\": %d, \"runs\": %d, \"span_seconds\": %s, \"frequency_ppm\": %s, "
                       "\"skew_ppm\": %s, \"offset_seconds\": %s, \"stddev_seconds\": %s}",
                       st->Samples, st->Runs, base::JSONNumber(st->SpanSeconds).c_str(),
                       base::JSONNumber(st->FrequencyPPM).c_str(), base::JSONNumber(st->SkewPPM).c_str(),
                       base::JSONNumber(st->OffsetSeconds).c_str(), base::JSONNumber(st->StdDevSeconds).c_str());
}

// Has to be the last member of a document, as it ends without a comma. No sources give "[]" on one
// line.
std::string sourcesField(const StatusReport& r) {
  std::string out = "  \"sources\": [";
  for (std::size_t i = 0; i < r.Sources.size(); ++i) {
    const SourceStatus& s = r.Sources[i];
    // The separator goes in front of each entry, so none is left dangling after the last.
    out += i == 0 ? "\n" : ",\n";
    // The arguments must keep the order of the placeholders. NTS outranks a key id, and the "%s%s"
    // after "auth" takes the method and then its extra members, which bring their own leading
    // comma. The inner c_str() pointers last until this whole statement ends; one kept in a
    // variable beforehand would dangle.
    out += base::Sprintf(
        "    {\"name\": %s, \"address\": %s, \"state\": %s, \"stratum\": %d, \"reach\": %d, "
        "\"offset_seconds\": %s, \"delay_seconds\": %s, \"jitter_seconds\": %s, "
        "\"poll_seconds\": %s, \"last_sample_age_seconds\": %s, \"auth\": %s%s, \"selection\": %s, "
        "\"error_bound_seconds\": %s, \"dispersion_seconds\": %s, \"samples\": %lld, "
        "\"next_poll_seconds\": %s, \"stats\": %s}",
        base::JSONQuote(s.Name).c_str(), base::JSONQuote(s.Address).c_str(),
        base::JSONQuote(sourceStateName(s.State)).c_str(), s.Stratum, s.Reach, base::SecondsText(s.Offset).c_str(),
        base::SecondsText(s.Delay).c_str(), base::SecondsText(s.Jitter).c_str(),
        base::SecondsText(s.Poll).c_str(), jsonSecondsOrNull(s.LastSampleAge).c_str(),
        s.NTS ? "\"nts\"" : s.KeyID != 0 ? "\"key\"" : "\"none\"",
        s.NTS ? base::Sprintf(", \"nts_cookies\": %lld, \"nts_last_key_exchange\": %s",
                              static_cast<long long>(s.NTSCookies), jsonTimeOrNull(s.NTSLastKE).c_str())
                    .c_str()
        : s.KeyID != 0
            ? base::Sprintf(", \"key_id\": %u, \"key_type\": %s", s.KeyID, base::JSONQuote(s.KeyType).c_str())
                  .c_str()
            : "",
        base::JSONQuote(s.Selection).c_str(), base::SecondsText(s.ErrorBound).c_str(),
        base::SecondsText(s.Dispersion).c_str(), static_cast<long long>(s.Samples),
        jsonSecondsOrNull(s.NextPollIn).c_str(), statsJSON(s.Stats).c_str());
  }
  out += r.Sources.empty() ? "]\n" : "\n  ]\n";
  return out;
}

// The last member's comma goes: it closes the document.
std::string closeDocument(std::string body) {
  // Takes out the comma and keeps the line feed. A body from topFields ends in ",\n" and is
  // trimmed; one from sourcesField ends in "]\n" and passes unchanged.
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, ",\n") == 0) body.erase(body.size() - 2, 1);
  return "{\n" + body + "}\n";
}

}  // namespace

std::string statusJSON(const StatusReport& r) { return closeDocument(topFields(r) + sourcesField(r)); }

std::string trackingJSON(const StatusReport& r) { return closeDocument(topFields(r)); }

// The time goes along because the ages and waits of the sources are relative to it.
std::string sourcesJSON(const StatusReport& r) {
  return closeDocument(base::Sprintf("  \"time\": %s,\n", jsonTimeOrNull(r.Time).c_str()) +
                       sourcesField(r));
}

// lastError is the memory between calls: empty means the last write worked. Failures A, A, B and
// then a success log A, B and one recovery.
void writeStatusFile(logging::Logger& log, StatusFile& file, const std::string& path,
                     const std::string& text) {
  if (auto st = base::WriteFileAtomic(path, text); !st) {
    // Compared by message text, so a failure that repeats with the same words stays silent.
    if (st.error().Message() != file.lastError) {
      file.lastError = st.error().Message();
      log.FileTrouble(true, "write %s: %s", file.what, file.lastError.c_str());
    }
    return;
  }
  if (!file.lastError.empty()) {
    file.lastError.clear();
    log.FileTrouble(false, "%s %s written again", file.what, path.c_str());
  }
}

// Text for people, where leapJSON serves programs; the smear part is added just while the clock is
// being smeared.
std::string leapLine(const leap::Status& s) {
  if (!s.pending) return "";
  const std::string at = base::FormatRFC3339(base::ToUTC(base::Instant::FromUnixNanos(s.atUnix * base::Second)));
  std::string line = base::Sprintf("leap: %s at %s %s, leapsecmode %s", s.sign > 0 ? "insertion" : "deletion",
                                   at.c_str(), s.from == "sources" ? "announced by the sources" : "listed in the leapsecfile",
                                   leap::ModeName(s.mode));
  if (s.smearing) {
    line += base::Sprintf(": smearing, the clock runs %+.3fppm and never steps, %+.6fs from UTC now", s.smearRatePPM,
                          s.smearSeconds);
  }
  return line;
}

// Reads the lists through references when the scope ends, so it sees what the tick put in them
// after this object was made. They must be declared before it, or they would be destroyed first.
StatusPublisher::~StatusPublisher() { e_.publishStatus(snapshots_, survivors_, verdicts_); }

void Engine::publishStatus(const std::vector<ntp::PeerSnapshot>& snapshots,
                           const std::vector<ntp::PeerSnapshot>& survivors,
                           const std::vector<ntp::Verdict>& verdicts) {
  publishReport(snapshots, survivors, true, false, verdicts);
}

// With no survivors and running false, the report can't come out synchronised, and publishReport
// writes the files without waiting for a table tick.
void Engine::publishStopped() {
  std::lock_guard tick(tickMu_);  // stopped_ is set: no tick comes after this
  // The sources as they stand; a stopped engine follows none of them.
  std::vector<ntp::PeerSnapshot> snapshots;
  for (const auto& p : snapshotPeers()) snapshots.push_back(p->Snapshot());
  publishReport(snapshots, {}, false);
}

// Forces a first write, so the files describe this process at once and not just from the next
// update or table tick. No selection has been made yet, hence the empty survivors.
void Engine::publishStarted() {
  std::lock_guard tick(tickMu_);
  std::vector<ntp::PeerSnapshot> snapshots;
  for (const auto& p : snapshotPeers()) snapshots.push_back(p->Snapshot());
  publishReport(snapshots, {}, true, true);
}

// Call with tickMu_ held, as publishStopped and publishStarted do. The report is gathered, judged,
// shown to the health watch, completed with leap and discipline figures, written, and last handed
// over; later steps rely on earlier ones.
void Engine::publishReport(const std::vector<ntp::PeerSnapshot>& snapshots,
                           const std::vector<ntp::PeerSnapshot>& survivors, bool running,
                           bool force, const std::vector<ntp::Verdict>& verdicts) {
  const config::Config& cfg = *cfg_;
  const bool files = !cfg.StatusFile.empty() || !cfg.MetricsFile.empty();
  const bool keep = keepReports_;
  const base::Instant now = time_->Now();
  DisciplineFigures f;
  SyncFacts facts;
  facts.running = running;
  {
    // mu_ is held just long enough to copy the figures, so that building the report and writing
    // files don't block others who need the lock.
    std::lock_guard lock(mu_);
    f.Updates = updates_;
    f.LastOffset = lastOffset_;
    f.FreqPPM = freqPPM_;
    facts.clockTrouble =
        adjustmentIgnored_ ? std::string("the system did not take the time adjustment") : clockTrouble_;
  }
  // Compares with the count at the last publication, so several updates since then make one
  // report.
  const bool updated = f.Updates != publishedUpdates_;
  const bool table = now.UnixNanos() >= 0 &&
                     (now.UnixNanos() / base::Second) % kStatusEverySeconds == 0;
  const bool write = files && (updated || table || !running || force);
  // The clock's health is watched on the same ticks as the files are
  // written, whether or not there are any.
  const bool watch = updated || table;
  // An update sets watch, so returning here never skips one, and publishedUpdates_ needs no
  // change.
  if (!write && !keep && !watch) return;
  // Must come before LastUpdate is copied below; otherwise the report of a fresh update would
  // carry the previous update's time and could be judged stale.
  if (updated) lastUpdate_ = now.WallOnly();
  publishedUpdates_ = f.Updates;
  f.Steps = steps_;
  f.LastUpdate = lastUpdate_;
  f.Discipline = cfg.Discipline;
  // An empty verdict list is passed as null, which makes gatherStatus run the selection again for
  // the reasons.
  auto r = std::make_shared<StatusReport>(
      gatherStatus(f, snapshots, survivors, cfg.MinSources, cfg.MaxDistance, now,
                   verdicts.empty() ? nullptr : &verdicts));
  judgeSynchronised(*r, survivors, cfg.MinSources, facts);
  r->Writer = process_;
  // The health watch sees the report after judgement but before the leap second and discipline
  // figures are added, so it can't rely on those.
  if (watch) {
    for (const HealthNotice& n : health_.Observe(*r, now)) log_->Tell(n.kind, n.message);
  }
  const leap::Status leapNow = leap_->Report(now);
  if (leapNow.pending || leapNow.mode != leap::Mode::Step || !cfg.LeapSecFile.empty()) r->LeapSecond = leapNow;
  // The tick that calls this holds tickMu_: the discipline is ours to ask.
  discipline::Report& rep = *publishedDiscipline_;
  discipline_->Fill(now, rep);
  addDisciplineReport(*r, rep, cfg.Discipline == config::DisciplineAdaptive);
  // Serialised just now, when the report is complete; an earlier write would miss the leap second
  // and the regressions.
  if (write && !cfg.StatusFile.empty()) {
    writeStatusFile(*log_, statusFile_, cfg.StatusFile, statusJSON(*r));
  }
  if (write && !cfg.MetricsFile.empty()) {
    writeStatusFile(*log_, metricsFile_, cfg.MetricsFile, statusMetrics(*r));
  }
  if (keep) {
    std::lock_guard lock(mu_);
    // Moves the pointer away, so r is empty afterwards and this has to stay the last use of it.
    // The report is handed over whole, under the lock.
    latestReport_ = std::move(r);
  }
}

}  // namespace horolin::engine
