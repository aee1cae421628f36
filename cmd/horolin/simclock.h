// The native build's simulated clock, as the daemon makes it: where it
// starts (off true time, off frequency) and, when asked, a file of its true
// error over time. Windows has none of this: there the daemon keeps the
// machine's own clock, and these flags do not exist.
#pragma once

#include <memory>
#include <string>

#include "cmd/horolin/flags.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clock/adjuster.h"

namespace horolin::cmd {

// The flags' texts, as given.
struct SimClockFlags {
  std::string offset;     // seconds the clock starts ahead of true time (negative: behind)
  std::string freq;       // ppm the clock runs fast (negative: slow)
  std::string errorFile;  // where to write its true error, one line a second
};

// The start, parsed.
struct SimClockStart {
  base::Duration offset = 0;
  double ppm = 0;
  std::string errorFile;
};

// Adds -simoffset, -simfreq and -truefile to flags, bound to out; in the
// Windows build it adds nothing.
void AddSimClockFlags(FlagSet& flags, SimClockFlags* out);

// The start the flags ask for; an error that names the flag for a value
// that is not a number, or out of range (|offset| up to a day, |freq| up
// to 500 ppm).
base::Result<SimClockStart> ParseSimClock(const SimClockFlags& flags);

// One line of the true-error file: true time and the clock's reading, both
// in Unix seconds to the microsecond, and the error (the clock's reading
// minus true time) in seconds to the nanosecond, positive when the clock is
// ahead: "1767589200.000000 1767589200.250000 +0.250000000".
std::string TrueErrorLine(base::Instant trueTime, base::Duration error);

// Writes the true-error file while it lives.
class TrueErrorFile {
 public:
  virtual ~TrueErrorFile() = default;
};

// This build's system clock, started as start says; with an errorFile, the
// writer of that file in *file (the file is created or appended to). The
// defaults make exactly clock::NewSystemAdjuster()'s clock.
base::Result<clock::SystemAdjuster> NewDaemonClock(const SimClockStart& start,
                                                   std::unique_ptr<TrueErrorFile>* file);

}  // namespace horolin::cmd
