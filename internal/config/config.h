// The settings file: one directive per line ("server", "pool", "makestep",
// "minsources", "driftfile", ...), read once at start into a validated Config
// that nothing changes afterwards, so every task may read it without a lock.
//
// Units: poll values are exponents (interval = 2^n seconds); MaxDistance and
// MaxDelay are Durations (nanoseconds); MakeStep.Threshold is in seconds;
// MaxSlewRate is in ppm. Paths are kept exactly as written in the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::config {

// "server" or "pool", taken from the directive name.
using SourceKind = std::string;
inline constexpr std::string_view SourceKindServer = "server";
inline constexpr std::string_view SourceKindPool = "pool";

// "step" or "smear".
using LeapMode = std::string;
inline constexpr std::string_view LeapModeStep = "step";
inline constexpr std::string_view LeapModeSmear = "smear";

// The clock discipline: "classic" (fixed gains) or "adaptive" (regression
// over each source's recent samples).
using DisciplineMode = std::string;
inline constexpr std::string_view DisciplineClassic = "classic";
inline constexpr std::string_view DisciplineAdaptive = "adaptive";

// When the clock may be stepped: an offset above Threshold seconds, during
// the first Limit clock updates (the engine defines what a negative Limit means).
// The control channel's place when the file names none: the named pipe
// horolinctl looks for on Windows; none elsewhere, where every daemon (a
// test's, on a simulated clock) is given its socket path.
#if defined(_WIN32)
inline constexpr std::string_view DefaultControlPipe = "\\\\.\\pipe\\horolin";
#else
inline constexpr std::string_view DefaultControlPipe = "";
#endif

struct MakeStep {
  double Threshold = 1.0;
  std::int64_t Limit = 3;

  bool operator==(const MakeStep&) const = default;
};

// One "server" or "pool" line.
struct Source {
  SourceKind Kind;
  std::string Address;  // host name or address, as written
  bool IBurst = false;
  bool NTS = false;  // NTS-KE, then authenticated NTP only
  std::int64_t NTSPort = 0;  // "ntsport N": the NTS-KE port; 0: 4460
  bool Prefer = false;
  bool NoSelect = false;
  std::int64_t MaxSources = 0;  // 4 for a pool unless given
  std::int64_t MinPoll = 0;     // below 1: the global MinPoll
  std::int64_t MaxPoll = 0;     // below 1: the global MaxPoll
  // "keyfile PATH": requests carry a MAC of its key, and only replies whose
  // MAC verifies with it are taken; "key ID" picks the key of a file that
  // holds several (0: none picked).
  std::string KeyFile;
  std::int64_t KeyID = 0;

  bool operator==(const Source&) const = default;
};

// The drift file without a driftfile line: beside the installed program on
// Windows; none natively, where a Windows path would be a file of that
// name in the working directory, and the clock is a simulated one.
#ifdef _WIN32
inline constexpr const char* kDefaultDriftFile = "C:\\Program Files\\horolin\\drift";
#else
inline constexpr const char* kDefaultDriftFile = "";
#endif

struct Config {
  std::vector<Source> Sources;  // in file order
  std::int64_t MinSources = 1;
  config::MakeStep MakeStep;
  std::int64_t MinPoll = 6;
  std::int64_t MaxPoll = 10;
  base::Duration MaxDistance = 1500 * base::Millisecond;
  base::Duration MaxDelay = 1 * base::Second;
  std::string DriftFile = kDefaultDriftFile;
  bool RTCSync = true;
  bool HWTimestamp = false;
  config::LeapMode LeapMode = std::string(LeapModeStep);
  // "leapsecfile PATH": a leap-seconds.list that says when leap seconds
  // come, in place of the sources' announcements while it is valid.
  std::string LeapSecFile;
  double MaxSlewRate = 500;  // ppm
  double CorrTimeRatio = 1;
  bool Offline = false;
  bool InitStepSlew = false;
  std::string LogFile;  // empty: log to standard output
  DisciplineMode Discipline = std::string(DisciplineClassic);
  // "logsize MEGABYTES [KEEP]": the log file is rotated before it grows past
  // LogSizeBytes (0: never), keeping LogKeep old files.
  std::int64_t LogSizeBytes = 0;
  std::int64_t LogKeep = 5;
  // Rewritten whole with the engine's state (JSON, and the Prometheus text
  // format) after every clock update and status table; empty: none.
  std::string StatusFile;
  std::string MetricsFile;
  // NTS: certificates trusted besides (or, with NoSystemCert, instead of)
  // the system's; certificate dates unchecked until the clock has been
  // updated NoCertTimeCheck times; keys and cookies kept in NTSDumpDir
  // across restarts (empty: not kept); a new key exchange at least every
  // NTSRefresh seconds.
  std::string NTSTrustedCerts;
  bool NoSystemCert = false;
  std::int64_t NoCertTimeCheck = 0;
  std::string NTSDumpDir;
  std::int64_t NTSRefresh = 1209600;
  // "controlpipe NAME": where horolinctl reaches the daemon, a named pipe on
  // Windows (a bare name lives under \\.\pipe\) and a Unix socket path
  // elsewhere; empty ("controlpipe off"): no control channel.
  std::string ControlPipe = std::string(DefaultControlPipe);
  // What the reader noticed on its way that loads but cannot mean what it
  // says ("line N: ..."), in file order; Warnings adds the rest.
  std::vector<std::string> LineWarnings;
  // The file it was loaded from (empty when parsed from text).
  std::string Path;

  bool operator==(const Config&) const = default;
};

// A fresh record with every default.
Config Default();

// Reads, parses and validates the file at path, which must be a regular
// file of at most 4 MiB; it is read as a stream of lines. The first error
// ends the load; its text is meant to be shown to the user as it is. An
// output (statusfile, metricsfile, driftfile, logfile) that names the file
// itself is refused: "<directive> <path> is the configuration file itself".
base::Result<Config> Load(const std::string& path);

// Parses and validates text as Load does a file's contents, with the same
// limits and messages.
base::Result<Config> Parse(std::string_view text);

// One text for each setting that is read but does nothing in this build,
// then one for each value that cannot work as meant (a bound that is not
// positive, a rate beyond what the discipline applies, more sources asked
// for than configured, per-source polls out of range, a word that is not a
// boolean). The configuration loads all the same; the run modes log these
// at WARN after the summary.
std::vector<std::string> Warnings(const Config& c);

// The directives other than the source lines whose values differ between
// the configuration running and one read again, by name in file terms
// ("minpoll", "logfile", ...): what a reload cannot apply, since the
// engine reads them once, at start.
std::vector<std::string> RestartNeeded(const Config& running, const Config& next);

// "horolin.cfg" in the running executable's directory (the bare name when
// that directory cannot be found).
std::string DefaultConfigPath();

// Builds one source from the words after "server" or "pool".
base::Result<Source> parseSource(std::string_view kind, const std::vector<std::string_view>& words);

// The number readers of the file. An integer is an optional sign and decimal
// digits within 64 bits; a number is plain decimal notation with an optional
// fraction and exponent (no infinity, NaN or hexadecimal); seconds become a
// Duration cut toward zero, refused when the nanoseconds do not fit.
base::Result<std::int64_t> parseInt(std::string_view s);
base::Result<double> parseFloat(std::string_view s);
base::Result<base::Duration> parseSeconds(std::string_view s);
// Seconds kept as a number, refused as parseSeconds refuses them.
base::Result<double> parseSecondsValue(std::string_view s);

// True for 1, on, yes and true in any case; false for anything else.
bool parseBool(std::string_view word);

}  // namespace horolin::config
