// The status and metrics files: the engine's state, as a tick leaves it,
// rewritten whole after every clock update and with every status table, as
// one JSON document (statusfile) and in the Prometheus text format
// (metricsfile, for windows_exporter's textfile collector). Durations are
// written in seconds and frequencies in ppm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/time.h"
#include "internal/discipline/discipline.h"
#include "internal/leap/leap.h"
#include "internal/logging/logging.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::engine {

class Engine;

enum class SourceState { Selected, NotSelected, Unreachable };
// "selected", "not selected", "unreachable".
const char* sourceStateName(SourceState s);

// One source as the adaptive discipline's regression sees it.
struct SourceStats {
  int Samples = 0;
  int Runs = 0;              // sign runs of the fit's residuals
  double SpanSeconds = 0;    // oldest sample used to the newest
  double FrequencyPPM = 0;   // the correction the source calls for
  double SkewPPM = 0;        // its standard error
  double OffsetSeconds = 0;  // the estimate at the report's time
  double StdDevSeconds = 0;  // of that estimate
};

// What selection made of a source, finer than its state: "selected" (the
// reference), "combined", "too few" (a survivor, but fewer than minsources
// agree), "not combined", "falseticker", "too far", "not synchronised",
// "no samples", "unreachable", "noselect"; where a discipline judges its
// sources by their records also "no majority" (it disagrees with as many
// as agree, and nothing tells which is right) and "wanders" (its record
// shows its time wandering against steadier sources).
const char* selectionName(ntp::Verdict v, bool reference, bool enough);

struct SourceStatus {
  std::string Name;
  std::string Address;
  SourceState State = SourceState::NotSelected;
  std::string Selection;  // selectionName
  int Stratum = 0;
  int Reach = 0;
  base::Duration Offset = 0;
  // Offset ± ErrorBound holds true time as far as the source can tell: its
  // root distance, the interval selection works with.
  base::Duration ErrorBound = 0;
  base::Duration Delay = 0;
  base::Duration Jitter = 0;
  base::Duration Dispersion = 0;
  std::int64_t Samples = 0;  // in the filter, 0 to 8
  base::Duration Poll = 0;  // the interval the peer polls at
  base::Instant LastRecv;   // zero before the first valid reply
  base::Instant NextPoll;   // zero when it is never polled again
  // Since the last valid reply; none before the first one.
  std::optional<base::Duration> LastSampleAge;
  // Authentication: NTS, with the cookies in hand and the wall time of the
  // last key exchange (zero: none yet), or none.
  bool NTS = false;
  std::int64_t NTSCookies = 0;
  base::Instant NTSLastKE;
  // Authenticated with a symmetric key of this id and type (0: not keyed).
  std::uint32_t KeyID = 0;
  std::string KeyType;
  // Until the next poll (0 when it is due); none when never polled again.
  std::optional<base::Duration> NextPollIn;
  std::optional<SourceStats> Stats;  // where the discipline keeps a regression
};

// The discipline's own figures, read under the engine lock.
struct DisciplineFigures {
  std::int64_t Updates = 0;
  std::int64_t Steps = 0;
  base::Duration LastOffset = 0;
  double FreqPPM = 0;
  base::Instant LastUpdate;  // wall time of the latest update; zero before it
  std::string Discipline;
  // What the discipline reports of itself (discipline::Report), where it
  // knows: its estimate of the offset at the report's time, the RMS of the
  // updates' offsets and the time between the last two (s), and what it
  // thinks is still wrong in the frequency with its standard error (ppm).
  std::optional<double> CurrentOffset, RMSOffset, UpdateInterval;
  std::optional<double> ResidualFreqPPM, SkewPPM;
};


struct StatusReport {
  base::Instant Time;  // when it was gathered
  // Updated at least once, recently enough (synchronisedBound), with the
  // clock taking what was done to it, and enough sources agree right now;
  // never once the engine has stopped. Otherwise the reason why not.
  bool Synchronised = false;
  std::string NotSynchronisedReason;
  bool Running = true;  // false in the report written as the engine stops
  // The process that wrote it, so that a reader can tell a writer that is
  // gone (killed, crashed) from one that runs: "running" alone stays true
  // in the last file a killed process wrote.
  base::ProcessIdentity Writer;
  DisciplineFigures Figures;
  // Of the reference, the first survivor, while synchronised: the path to
  // the primary clock through it, and our stratum and leap indicator from it
  // (16 and 3, "not synchronised", otherwise).
  bool HasReference = false;
  base::Duration RootDelay = 0;
  base::Duration RootDispersion = 0;
  int Stratum = 16;
  int Leap = 3;
  std::string ReferenceName, ReferenceAddress;  // while HasReference
  std::vector<SourceStatus> Sources;  // in the order of the peer list
  // The leap second in hand and the mode; shown while one is pending, or
  // when the configuration or the system chose anything but the default
  // (leapsecmode smear, a leapsecfile, the system's own leap seconds).
  std::optional<leap::Status> LeapSecond;
};

// The status table's line of a pending leap, without its leading space:
// "leap: insertion at 2027-07-01T00:00:00Z announced by the sources,
// leapsecmode step"; empty when none is pending.
std::string leapLine(const leap::Status& s);

// The report of one tick from its snapshots and survivors (as
// SelectAndCluster returned them with minSources and maxDistance) at now.
// With the tick's verdicts (one per snapshot) these give the reasons;
// without, selection runs again for them.
StatusReport gatherStatus(const DisciplineFigures& figures,
                          const std::vector<ntp::PeerSnapshot>& snapshots,
                          const std::vector<ntp::PeerSnapshot>& survivors,
                          std::int64_t minSources, base::Duration maxDistance, base::Instant now,
                          const std::vector<ntp::Verdict>* verdicts = nullptr);

// How old the latest update may be for the clock to count as synchronised:
// four poll intervals of the survivor that polls least often, at most an
// hour (and a minute at least), so that a service whose sources have gone
// quiet, or whose updates stopped, says so within a few polls.
base::Duration synchronisedBound(const std::vector<ntp::PeerSnapshot>& survivors);

// What else decides whether r, as gatherStatus made it, is synchronised.
struct SyncFacts {
  bool running = true;
  // Why the latest clock action failed ("step clock failed: ..."); empty
  // when it worked.
  std::string clockTrouble;
};
// Makes r not synchronised, with the first reason that holds: the engine
// stopped, no update yet, no majority (a source's selection says so), too
// few sources agree, the clock action failed,
// or the latest update is older than synchronisedBound(survivors). Sets
// the reference, stratum and leap to "not synchronised" with it.
void judgeSynchronised(StatusReport& r, const std::vector<ntp::PeerSnapshot>& survivors,
                       std::int64_t minSources, const SyncFacts& facts);

// Adds what the discipline reports (its figures, and each source's
// regression, matched by name and address) to r.
void addDisciplineReport(StatusReport& r, const discipline::Report& d, bool adaptive);

// The report as it reads at now, a later moment: its time and the ages
// and waits of its sources move on, nothing else.
void ageReport(StatusReport& r, base::Instant now);

// The statusfile's document, ending with a line feed.
std::string statusJSON(const StatusReport& r);
// The same document without its sources, and one of its time and sources
// alone: the control channel's "tracking" and "sources" replies.
std::string trackingJSON(const StatusReport& r);
std::string sourcesJSON(const StatusReport& r);
// The metricsfile's text (Prometheus text exposition format 0.0.4).
std::string statusMetrics(const StatusReport& r);

// One of the two files, with the last error seen writing it, so that a
// failure is logged once per change of error, not every time.
struct StatusFile {
  const char* what;  // "statusfile" or "metricsfile"
  std::string lastError;
};

// Replaces the file at path with text; a failure is a WARN (once per change
// of error), the first success after one an INFO. Never more than that.
void writeStatusFile(logging::Logger& log, StatusFile& file, const std::string& path,
                     const std::string& text);

// Calls Engine::publishStatus with the tick's lists as the discipline tick
// that made it ends, whichever way it ends. Holds references to the lists.
class StatusPublisher {
 public:
  StatusPublisher(Engine& e, const std::vector<ntp::PeerSnapshot>& snapshots,
                  const std::vector<ntp::PeerSnapshot>& survivors, const std::vector<ntp::Verdict>& verdicts)
      : e_(e), snapshots_(snapshots), survivors_(survivors), verdicts_(verdicts) {}
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

 private:
  Engine& e_;
  const std::vector<ntp::PeerSnapshot>& snapshots_;
  const std::vector<ntp::PeerSnapshot>& survivors_;
  const std::vector<ntp::Verdict>& verdicts_;
};

}  // namespace horolin::engine
