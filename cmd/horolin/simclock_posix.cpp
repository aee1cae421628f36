// The native daemon's simulated clock: started off time and off frequency
// when asked, and its true error (against the machine's own clock, which it
// never touches) written once a second.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "cmd/horolin/simclock.h"
#include "internal/base/cancel.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/clock/simulated.h"

namespace horolin::cmd {

namespace {

// Both limits hold for either sign, since parseNumber compares the magnitude. A day is 8.64e13 ns,
// well inside the 64 bits that hold the offset.
constexpr double kMaxOffsetSeconds = 86400;
constexpr double kMaxPPM = 500;

// An empty text, a flag not given, counts as 0. The whole text must be the number: "12x" leaves
// *end at the x and is refused. strtod also reads "inf" and "nan" without setting errno, hence
// isfinite.
base::Result<double> parseNumber(const char* flag, const std::string& text, double limit) {
  if (text.empty()) return 0.0;
  // strtod sets errno on a range error but does not clear it on success, so a value left from
  // earlier would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
    return base::Errorf("invalid value %s for -%s: not a number", base::Quote(text).c_str(), flag);
  }
  // The limit itself is allowed: with 500, both "500" and "-500" pass and "500.5" does not.
  if (std::fabs(v) > limit) {
    return base::Errorf("invalid value %s for -%s: beyond %g", base::Quote(text).c_str(), flag, limit);
  }
  return v;
}

// Owns the thread that writes the lines. The thread uses the object through this, so the object
// must stay where it was built until the destructor has joined.
class ErrorFileWriter final : public TrueErrorFile {
 public:
  ErrorFileWriter(std::shared_ptr<clock::VirtualClock> clock, std::shared_ptr<base::Writer> out, std::string path)
      : thread_([clock = std::move(clock), out = std::move(out), path = std::move(path), this] {
          // Started before the signals are caught: the daemon's signals
          // are for its catcher's sigwait, never for this thread.
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          // The first line is written at once, the next ones after each full second of Sleep. A
          // Sleep that returns false ends the thread.
          do {
            const base::Instant t = clock->TrueNow();
            const base::Duration error = -clock->Offset();
            // One failed write ends the lines for good, with a single message, while the daemon
            // goes on. The destructor can still join the finished thread.
            if (!out->Write(TrueErrorLine(t, error))) {
              base::Stderr()->Write(base::Sprintf("cannot write the true-error file %s; no more lines\n",
                                                  path.c_str()));
              return;
            }
          } while (clock->Sleep(base::Second, &cancel_));
        }) {}
  ~ErrorFileWriter() override {
    // Cancel has to come before join, or join would wait for a loop that nobody has told to end.
    cancel_.Cancel();
    thread_.join();
  }

 private:
  // Declared before thread_ because members are built in this order: the thread may reach cancel_
  // as soon as it starts.
  const base::Cancellation cancel_;
  std::thread thread_;
};

}  // namespace

void AddSimClockFlags(FlagSet& flags, SimClockFlags* out) {
  flags.String("simoffset", &out->offset, "Seconds the simulated clock starts ahead of true time");
  flags.String("simfreq", &out->freq, "Parts per million the simulated clock runs fast");
  flags.String("truefile", &out->errorFile, "File of the simulated clock's true error, a line a second");
}

base::Result<SimClockStart> ParseSimClock(const SimClockFlags& flags) {
  auto offset = parseNumber("simoffset", flags.offset, kMaxOffsetSeconds);
  if (!offset) return offset.error();
  auto ppm = parseNumber("simfreq", flags.freq, kMaxPPM);
  if (!ppm) return ppm.error();
  SimClockStart s;
  // Rounded, not cut, so that a product falling just short of a whole nanosecond is not lost:
  // "-0.25" gives -250000000.
  s.offset = static_cast<base::Duration>(std::llround(*offset * 1e9));
  s.ppm = *ppm;
  s.errorFile = flags.errorFile;
  return s;
}

// Three columns: true time, simulated time (true time plus error), both cut to microseconds, then
// the signed error in full nanoseconds. A true time of 1500000 ns with an error of -2000 ns gives
// "0.001500 0.001498 -0.000002000".
std::string TrueErrorLine(base::Instant trueTime, base::Duration error) {
  const std::int64_t t = trueTime.UnixNanos();
  const std::int64_t c = t + error;
  auto seconds = [](std::int64_t ns, std::string* out) {
    const std::int64_t us = ns >= 0 ? ns / 1000 : -((-ns + 999) / 1000);
    const std::int64_t whole = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    *out += base::Sprintf("%lld.%06lld", static_cast<long long>(whole),
                          static_cast<long long>(us - whole * 1000000));
  };
  std::string line;
  seconds(t, &line);
  line += ' ';
  seconds(c, &line);
  // The sign is printed apart, because the whole part of -0.5 s is 0 and would lose it.
  const std::int64_t mag = error < 0 ? -error : error;
  line += base::Sprintf(" %c%lld.%09lld\n", error < 0 ? '-' : '+', static_cast<long long>(mag / base::Second),
                        static_cast<long long>(mag % base::Second));
  return line;
}

base::Result<clock::SystemAdjuster> NewDaemonClock(const SimClockStart& start,
                                                   std::unique_ptr<TrueErrorFile>* file) {
  clock::SystemAdjuster sys = clock::NewSystemAdjuster();
  auto virt = std::dynamic_pointer_cast<clock::VirtualClock>(sys.clock);
  if (!virt) return base::Errorf("the system clock of this build is not a simulated one");
  // Offset and frequency are set before the writer starts, so that its first line already shows
  // the error asked for.
  if (start.offset != 0) virt->StepWall(start.offset);
  if (start.ppm != 0) virt->SetIntrinsicPPM(start.ppm);
  if (!start.errorFile.empty() && file != nullptr) {
    // A file that cannot be opened fails the start, unlike a write that fails later. On success
    // the caller owns the writer through *file, and destroying it stops the lines.
    auto out = base::OpenAppend(start.errorFile);
    if (!out) {
      return base::Errorf("cannot open the true-error file %s: %s", start.errorFile.c_str(),
                          out.error().c_str());
    }
    *file = std::make_unique<ErrorFileWriter>(virt, *out, start.errorFile);
  }
  return sys;
}

}  // namespace horolin::cmd
