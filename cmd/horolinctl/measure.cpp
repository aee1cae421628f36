// measure runs the engine's own client exchange (Engine::pollOnce) against
// one peer made for the server, on an engine whose clock adjuster refuses
// every change: the clock is read, never set. What the exchange logs at
// DEBUG is kept, so that a failed exchange can say why.
#include "cmd/horolinctl/measure.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"

namespace horolin::ctl {

namespace {

// Reads pass through to the real clock and changes come back as an error status. The frequency
// reads as 0 rather than failing, so code that asks for it gets a figure.
class ReadOnlyClock final : public clock::Adjuster {
 public:
  explicit ReadOnlyClock(std::shared_ptr<base::Clock> c) : clock_(std::move(c)) {}
  base::Result<double> GetFrequencyPPM() override { return 0.0; }
  base::Instant Now() override { return clock_->Now(); }
  base::Status SetFrequencyPPM(double) override { return refuse(); }
  base::Status Slew(base::Duration, double) override { return refuse(); }
  base::Status Step(base::Duration) override { return refuse(); }
  base::Status SyncRTC() override { return refuse(); }

 private:
  static base::Status refuse() { return base::Errorf("measure leaves the clock alone"); }
  std::shared_ptr<base::Clock> clock_;
};

// The last line the exchange logged, without its time and level.
class LastLine final : public base::Writer {
 public:
  // Each write replaces the line before it, so only the latest is kept. The text up to the first
  // "] " is dropped: "x] no answer\n" becomes "no answer". A line without that mark is kept whole.
  bool Write(std::string_view data) override {
    // Guards last_ between Write and Take, which may run on different threads.
    std::lock_guard lock(mu_);
    std::string_view l = data;
    if (const auto p = l.find("] "); p != std::string_view::npos) l.remove_prefix(p + 2);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    last_ = std::string(l);
    return true;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::move(last_);
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// What one exchange gave. Either sample is set, with stratum, leap and refid taken from the same
// moment, or why is; the numbers left at 0 then mean nothing.
struct Exchange {
  std::optional<ntp::Sample> sample;
  int stratum = 0;
  int leap = 0;
  std::string refid;
  std::string why;  // without a sample
};

double secs(base::Duration d) { return static_cast<double>(d) / 1e9; }

std::string jsonSecs(base::Duration d) { return base::SecondsText(d); }

}  // namespace

int Measure(const MeasureOptions& opts) {
  const std::shared_ptr<base::Clock> clock = base::SystemClock();
  auto lines = std::make_shared<LastLine>();
  auto log = logging::Logger::New(lines, true, clock);
  auto cfg = std::make_shared<config::Config>(config::Default());
  // With these emptied, the engine made here is given none of the default files or the control
  // channel, which a running daemon may be using.
  cfg->DriftFile.clear();
  cfg->ControlPipe.clear();
  cfg->StatusFile.clear();
  cfg->MetricsFile.clear();
  engine::Options eo;
  eo.clock = clock;
  eo.adjuster = std::make_shared<ReadOnlyClock>(clock);
  eo.resolver = opts.resolver;
  auto made = engine::Engine::New(cfg, log, eo);
  if (!made) {
    base::Stderr()->Write(base::Sprintf("horolinctl: measure: %s\n", made.error().c_str()));
    return 1;
  }
  const std::shared_ptr<engine::Engine> eng = *made;
  const auto peer = ntp::NewPeer(opts.server, opts.server, std::string(config::SourceKindServer),
                                 cfg->MinPoll, cfg->MaxPoll, false, false, false, {clock, {}});
  const base::Cancellation cancel;

  const std::shared_ptr<base::Writer> sink = opts.out ? opts.out : base::Stdout();
  // Silent with -json, so that the document at the end is all that reaches the sink.
  const auto out = [&](const std::string& s) {
    if (!opts.json) sink->Write(s);
  };
  out(base::Sprintf("measure %s: %lld exchange(s), %.3f s apart; the clock is left alone\n",
                    opts.server.c_str(), static_cast<long long>(opts.count), secs(opts.interval)));
  out("   #  Offset            Delay            Stratum  Reference\n");
  std::vector<Exchange> done;
  std::int64_t sent = 0;
  for (std::int64_t i = 0; i < opts.count; ++i) {
    // The pause lies between exchanges, not before the first: four exchanges 1 s apart have three
    // pauses.
    if (i > 0) clock->Sleep(opts.interval, nullptr);
    base::Instant before;
    {
      ntp::PeerLock lock(*peer);
      // Kept to tell a reply to this exchange from one received earlier. The peer's lock is held
      // just for this and let go before pollOnce works on the same peer.
      before = peer->LastRecv;
      // The exchange sets it (never to 0) once its request is on its way.
      peer->LastOriginTS = 0;
    }
    // Taken and dropped before the exchange, so that a line from the one before is not given as
    // the reason for this one.
    lines->Take();
    eng->pollOnce(cancel, peer);
    Exchange x;
    {
      ntp::PeerLock lock(*peer);
      // Still 0 if the exchange failed before its request went out. Such an attempt appears in the
      // table but is not counted as sent.
      if (peer->LastOriginTS != 0) ++sent;
      // All three are needed. A reply may move LastRecv without yielding a sample; the newest
      // entry is then an older one, and comparing its Receive time keeps it from being reported
      // twice.
      if (peer->LastRecv != before && !peer->Samples.empty() &&
          peer->Samples.back().Receive == peer->LastRecv) {
        x.sample = peer->Samples.back();
        x.stratum = peer->Stratum;
        x.leap = peer->Leap;
        x.refid = ntp::ReferenceIDString(peer->Stratum, peer->RefID);
      }
    }
    if (x.sample) {
      out(base::Sprintf("%4lld  %+.9f s  %.9f s  %7d  %s\n", static_cast<long long>(i + 1),
                        secs(x.sample->Offset), secs(x.sample->Delay), x.stratum, x.refid.c_str()));
    } else {
      x.why = lines->Take();
      if (x.why.empty()) x.why = "no sample";
      out(base::Sprintf("%4lld  no sample: %s\n", static_cast<long long>(i + 1), x.why.c_str()));
    }
    done.push_back(std::move(x));
  }

  // Unanswered exchanges are left out, so the figures below rest on n answers, not on the count
  // asked for.
  std::vector<base::Duration> offsets, delays;
  for (const Exchange& x : done) {
    if (!x.sample) continue;
    offsets.push_back(x.sample->Offset);
    delays.push_back(x.sample->Delay);
  }
  const std::size_t n = offsets.size();
  double mean = 0, sd = 0;
  base::Duration median = 0, lo = 0, hi = 0, minDelay = 0;
  if (n > 0) {
    for (base::Duration o : offsets) mean += secs(o);
    mean /= static_cast<double>(n);
    for (base::Duration o : offsets) sd += (secs(o) - mean) * (secs(o) - mean);
    // Divides by n - 1, the deviation of a sample, and gives 0 for a single answer, where that
    // would divide by zero. Offsets of 1 ms and 3 ms have a mean of 2 ms and a deviation of about
    // 1.414 ms.
    sd = n > 1 ? std::sqrt(sd / static_cast<double>(n - 1)) : 0;
    std::vector<base::Duration> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    // An even count takes the middle of the two central values: 1, 3, 5, 9 gives 3 + (5 - 3) / 2 =
    // 4. Halving the difference avoids adding two durations, which could overflow.
    median = n % 2 == 1 ? sorted[n / 2] : sorted[n / 2 - 1] + (sorted[n / 2] - sorted[n / 2 - 1]) / 2;
    lo = sorted.front();
    hi = sorted.back();
    // min_element on an empty list would give end(), which must not be read; the test on n rules
    // that out.
    minDelay = *std::min_element(delays.begin(), delays.end());
  }
  if (!opts.json) {
    out(base::Sprintf("%lld sent, %zu answered", static_cast<long long>(sent), n));
    if (n > 0) {
      out(base::Sprintf("; offset median %+.9f s, mean %+.9f s, min %+.9f s, max %+.9f s, "
                        "std dev %.9f s; delay min %.9f s",
                        secs(median), mean, secs(lo), secs(hi), sd, secs(minDelay)));
    }
    out("\n");
    // One answer is enough for success; only a run without any gives 1. The JSON branch returns by
    // the same rule.
    return n > 0 ? 0 : 1;
  }
  std::string doc = "{\n  \"server\": " + base::JSONQuote(opts.server) + ",\n  \"exchanges\": [";
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Exchange& x = done[i];
    // The separator goes before each entry, so none trails after the last, which JSON would not
    // allow.
    doc += i == 0 ? "\n" : ",\n";
    if (x.sample) {
      doc += base::Sprintf("    {\"offset_seconds\": %s, \"delay_seconds\": %s, \"stratum\": %d, "
                           "\"leap\": %d, \"reference\": %s, \"error\": null}",
                           jsonSecs(x.sample->Offset).c_str(), jsonSecs(x.sample->Delay).c_str(), x.stratum,
                           x.leap, base::JSONQuote(x.refid).c_str());
    } else {
      doc += "    {\"offset_seconds\": null, \"delay_seconds\": null, \"stratum\": null, \"leap\": null, "
             "\"reference\": null, \"error\": " + base::JSONQuote(x.why) + "}";
    }
  }
  doc += done.empty() ? "],\n" : "\n  ],\n";
  // Without an answer the figures still hold their initial 0. Written as null they cannot be taken
  // for a measured offset of zero.
  const auto orNull = [n](const std::string& v) { return n > 0 ? v : std::string("null"); };
  doc += base::Sprintf(
      "  \"sent\": %lld,\n  \"answered\": %zu,\n  \"offset_median_seconds\": %s,\n"
      "  \"offset_mean_seconds\": %s,\n  \"offset_min_seconds\": %s,\n  \"offset_max_seconds\": %s,\n"
      "  \"offset_stddev_seconds\": %s,\n  \"delay_min_seconds\": %s\n}\n",
      static_cast<long long>(sent), n, orNull(jsonSecs(median)).c_str(),
      orNull(base::JSONNumber(mean)).c_str(), orNull(jsonSecs(lo)).c_str(), orNull(jsonSecs(hi)).c_str(),
      orNull(base::JSONNumber(sd)).c_str(), orNull(jsonSecs(minDelay)).c_str());
  sink->Write(doc);
  return n > 0 ? 0 : 1;
}

}  // namespace horolin::ctl
