// The clock disciplines driven from outside, the way replies reach them:
// a sequence of server answers (offset, round trip) and of seconds between
// them, through the exchange, the peers' filters, selection and the
// discipline to the simulated adjuster, all in virtual time. Whatever the
// servers say and whatever the settings, nothing overflows (the sanitizers
// of the fuzz tree see to that) and the frequency stays a finite number
// within the adjuster's bounds.
//
// Input: a header of three bytes, then records of eight:
//   [0] bit 0: the adaptive discipline (else the classic one)
//   [1] corrtimeratio, an index into kRatios
//   [2] makestep, an index into kSteps
//   record: offset mantissa (int32, little-endian), its power of ten in
//   nanoseconds (low nibble, 0..9), the source (0..2), the round trip in
//   units of 100 us, the seconds of ticks that follow (0..255).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/ntp/packet.h"
#include "tests/fuzz/fuzz.h"
#include "tests/unit/engine/fixture.h"
#include "tests/unit/engine/sim_engine.h"

using namespace horolin;

namespace {

constexpr double kRatios[] = {1, 3, 1e10, 1e-10, 0, -1, 100, 0.1};
constexpr double kSteps[][2] = {{1, 3}, {0.1, -1}, {1e9, 3}, {1, 0}};
constexpr std::size_t kRecord = 8;
constexpr std::size_t kMaxRecords = 64;

std::int32_t int32At(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  std::int32_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  config::Config cfg = config::Default();
  cfg.DriftFile.clear();
  cfg.Discipline = (data[0] & 1) ? std::string(config::DisciplineAdaptive)
                                 : std::string(config::DisciplineClassic);
  cfg.CorrTimeRatio = kRatios[data[1] % std::size(kRatios)];
  const auto& step = kSteps[data[2] % std::size(kSteps)];
  cfg.MakeStep = {step[0], static_cast<std::int64_t>(step[1])};
  cfg.MinPoll = 4;
  cfg.MaxPoll = 6;
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    cfg.Sources.push_back(engine::EngineFixture::Server(a));
  }
  // True time, and the local clock the adjuster drives on it (which steps
  // move); what waits moves virtual time on.
  auto truth = std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000020 * base::Second));
  truth->SetAutoAdvance(true);
  const clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(truth);
  auto net = std::make_shared<engine::FakeNetwork>(truth);
  // No lines kept: a run makes thousands.
  struct Discard final : base::Writer {
    bool Write(std::string_view) override { return true; }
  };
  std::shared_ptr<base::Writer> out = std::make_shared<Discard>();
  if (std::getenv("HOROLIN_FUZZ_LOG") != nullptr) out = base::Stderr();
  auto made = engine::NewSimulatedEngine(cfg, sim, truth, out, base::Instant::FromUnixNanos(0), net);
  FUZZ_CHECK(made.ok());
  const std::shared_ptr<engine::Engine> e = *made;
  base::Cancellation cancel;
  FUZZ_CHECK(e->resolveAndBuildPeers(cancel).ok());
  const auto peers = e->snapshotPeers();
  FUZZ_CHECK(peers.size() == 3);

  // What the server of the next poll answers: its clock this far ahead of
  // true time, after this round trip.
  base::Duration ahead = 0, rtt = 0;
  net->SetHandler([&](const std::vector<std::uint8_t>& wire, const engine::UDPEndpoint&) {
    engine::FakeReply r;
    auto req = ntp::Decode(wire);
    if (!req) return r;
    ntp::Packet p;
    p.LiVnMode = 0x24;  // version 4, server
    p.Stratum = 2;
    p.ReferenceID = 0x0A010203;
    p.OriginTime = req->TransmitTime;
    p.ReceiveTime = ntp::TimeToTimestamp(truth->Now() + rtt / 2 + ahead);
    p.TransmitTime = p.ReceiveTime;
    const auto bytes = ntp::Encode(p);
    r.bytes.assign(bytes.begin(), bytes.end());
    r.elapse = rtt;
    return r;
  });

  const std::size_t records = std::min((size - 3) / kRecord, kMaxRecords);
  for (std::size_t i = 0; i < records; ++i) {
    const std::uint8_t* rec = data + 3 + i * kRecord;
    const double mantissa = int32At(rec);
    const int power = (rec[4] & 0x0F) % 10;
    // Up to about 63 years either way: decades are what the step bounds
    // are for, and an NTP timestamp reaches no further from true time.
    ahead = static_cast<base::Duration>(std::clamp(mantissa * std::pow(10.0, power), -2e18, 2e18));
    rtt = static_cast<base::Duration>(rec[6]) * 100 * base::Microsecond;
    e->pollOnce(cancel, peers[rec[5] % 3]);
    for (int t = 0; t < rec[7]; ++t) {
      truth->Advance(base::Second);
      e->disciplineTick();
      const double ppm = e->disciplineState().freqPPM;
      FUZZ_CHECK(std::isfinite(ppm));
      FUZZ_CHECK(std::fabs(ppm) <= 1e6);
    }
  }
  cancel.Cancel();
  return 0;
}
