#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/atomicfile.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/engine/status.h"
#include "internal/ntp/peer.h"
#include "tests/support/fulldisk.h"
#include "tests/support/json.h"
#include "tests/support/testdir.h"
#include "tests/unit/engine/fakes.h"
#include "tests/unit/engine/sim_engine.h"

namespace horolin::engine {
namespace {

using test::JSON;
using test::JSONReader;

// An engine on the simulated clock whose peers get samples by hand, writing
// its status and metrics files into a temporary folder.
struct StatusTest : ::testing::Test {
  // 20 s past a multiple of 30: the tenth tick is a status table tick.
  std::shared_ptr<base::ManualClock> truth =
      std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000000 * base::Second));
  clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(truth);
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  test::TempDir dir;
  config::Config cfg = config::Default();
  std::shared_ptr<Engine> e;
  std::vector<std::shared_ptr<ntp::Peer>> peers;
  int ticks = 0;

  StatusTest() {
    cfg.DriftFile.clear();
    cfg.RTCSync = false;
    cfg.StatusFile = base::JoinPath(dir.path(), "status.json");
    cfg.MetricsFile = base::JoinPath(dir.path(), "horolin.prom");
  }

  // Sources 127.0.0.61 and up; those listed in noselect carry the option.
  void make(int n, std::vector<int> noselect = {}) {
    for (int i = 0; i < n; ++i) {
      config::Source s;
      s.Kind = std::string(config::SourceKindServer);
      s.Address = "127.0.0." + std::to_string(61 + i);
      for (int k : noselect) s.NoSelect = s.NoSelect || k == i;
      cfg.Sources.push_back(s);
    }
    auto made = NewSimulatedEngine(cfg, sim, truth, out);
    ASSERT_TRUE(made.ok());
    e = *made;
    base::Cancellation cancel;
    ASSERT_TRUE(e->resolveAndBuildPeers(cancel).ok());
    peers = e->snapshotPeers();
  }
  void feed(std::size_t i, base::Duration offset, base::Duration delay = base::Millisecond) {
    const auto& p = peers[i];
    p->ClearSamples();
    {
      ntp::PeerLock lock(*p);
      p->Stratum = 2;
      p->RootDelay = 3 * base::Millisecond;
      p->RootDisp = 700 * base::Microsecond;
    }
    const base::Instant now = sim.clock->Now();
    p->MarkSent(now);
    p->MarkReachable(now);
    p->AddSample(ntp::Sample{offset, delay, base::Millisecond, now, now});
  }
  void tick() {
    truth->Advance(base::Second);
    ++ticks;
    e->disciplineTick();
  }
  std::string read(const std::string& path) {
    auto t = base::ReadFile(path);
    return t ? *t : std::string();
  }
  JSON status() {
    const std::string text = read(cfg.StatusFile);
    auto doc = JSONReader::Parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return doc ? *doc : JSON{};
  }
  int count(const std::string& needle) {
    const std::string t = out->Text();
    int n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};

// The document read back holds what the engine and its peers hold.
TEST_F(StatusTest, StatusFileMatchesTheEngine) {
  make(3, {1});
  peers[2]->MarkSent(sim.clock->Now());  // polled, never answered
  feed(0, 2 * base::Second);
  feed(1, 2 * base::Second);
  tick();  // update 1: a step
  feed(0, 200 * base::Microsecond, 4 * base::Millisecond);
  feed(1, 300 * base::Microsecond);
  truth->Advance(5 * base::Second);  // the sample of peer 0 is 6 s old at the tick
  tick();  // update 2: trim only
  const base::Instant now = sim.clock->Now();

  const JSON doc = status();
  const auto st = e->disciplineState();
  ASSERT_EQ(st.updates, 2);
  EXPECT_TRUE(doc["synchronised"].Bool());
  EXPECT_EQ(doc["discipline"].String(), "classic");
  EXPECT_EQ(doc["updates"].Number(), 2);
  EXPECT_EQ(doc["steps"].Number(), 1);
  EXPECT_EQ(doc["last_offset_seconds"].Number(), 0.0002);
  EXPECT_EQ(doc["frequency_ppm"].Number(), st.freqPPM);  // the shortest form reads back exactly
  EXPECT_NE(st.freqPPM, 0);
  EXPECT_EQ(doc["time"].String(), base::UTCText(now));
  EXPECT_EQ(doc["last_update"].String(), base::UTCText(now));
  // The reference is peer 0, the only selectable source: stratum 2 + 1, and
  // the path to the primary clock through it.
  EXPECT_EQ(doc["stratum"].Number(), 3);
  EXPECT_EQ(doc["leap"].Number(), 0);
  EXPECT_EQ(doc["root_delay_seconds"].Number(), 0.007);
  // The peer's dispersion has grown by 15 us for each of the sample's 6 s.
  EXPECT_NEAR(doc["root_dispersion_seconds"].Number(), 0.0017 + 6 * 15e-6, 1e-12);
  const test::JSONArray& selected = doc["selected"].Array();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["name"].String(), "127.0.0.61");
  EXPECT_EQ(selected[0]["address"].String(), "127.0.0.61");

  const test::JSONArray& sources = doc["sources"].Array();
  ASSERT_EQ(sources.size(), 3u);
  const char* states[] = {"selected", "not selected", "unreachable"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ntp::PeerSnapshot s = peers[i]->Snapshot();
    const JSON& src = sources[i];
    EXPECT_EQ(src["name"].String(), s.Name);
    EXPECT_EQ(src["address"].String(), s.Address);
    EXPECT_EQ(src["state"].String(), states[i]);
    EXPECT_EQ(src["stratum"].Number(), s.Stratum);
    EXPECT_EQ(src["reach"].Number(), s.Reach);
    EXPECT_EQ(src["offset_seconds"].Number(), static_cast<double>(s.Offset) / 1e9);
    EXPECT_EQ(src["delay_seconds"].Number(), static_cast<double>(s.Delay) / 1e9);
    EXPECT_EQ(src["jitter_seconds"].Number(), static_cast<double>(s.Jitter) / 1e9);
    EXPECT_EQ(src["poll_seconds"].Number(), static_cast<double>(std::int64_t{1} << s.Poll));
    if (i == 2) {
      EXPECT_TRUE(src["last_sample_age_seconds"].IsNull());
    } else {
      EXPECT_EQ(src["last_sample_age_seconds"].Number(), static_cast<double>(now - s.LastRecv) / 1e9);
    }
  }
  EXPECT_EQ(sources[0]["offset_seconds"].Number(), 0.0002);
  EXPECT_EQ(sources[0]["last_sample_age_seconds"].Number(), 6);
  EXPECT_EQ(sources[2]["reach"].Number(), 0);

  // What selection made of each, its error bound, filter and schedule.
  EXPECT_EQ(doc["reference"]["address"].String(), "127.0.0.61");
  const char* selections[] = {"selected", "noselect", "unreachable"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ntp::PeerSnapshot s = peers[i]->Snapshot();
    const JSON& src = sources[i];
    EXPECT_EQ(src["selection"].String(), selections[i]);
    EXPECT_EQ(src["error_bound_seconds"].Number(), static_cast<double>(s.RootDistance()) / 1e9);
    EXPECT_EQ(src["dispersion_seconds"].Number(), static_cast<double>(s.Dispersion) / 1e9);
    EXPECT_EQ(src["samples"].Number(), static_cast<double>(s.Samples));
    EXPECT_EQ(src["next_poll_seconds"].Number(),
              static_cast<double>(std::max<base::Duration>(s.NextPoll - now, 0)) / 1e9);
  }
  EXPECT_EQ(sources[0]["samples"].Number(), 1);
  EXPECT_GT(sources[0]["error_bound_seconds"].Number(), 0.0017);
}

// The control channel's view is the report the status file is written
// from: the same document, its sources apart, at the same moment; it ages
// with the clock, the figures of its snapshot stay.
TEST_F(StatusTest, LatestReportIsTheStatusFilesReport) {
  make(2);
  EXPECT_FALSE(e->LatestReport().has_value());
  e->KeepReports();
  feed(0, 300 * base::Microsecond);
  tick();
  auto r = e->LatestReport();
  ASSERT_TRUE(r.has_value());
  const std::string file = read(cfg.StatusFile);
  EXPECT_EQ(statusJSON(*r), file);
  // tracking: the file's members up to its sources; sources: its time and sources.
  const std::size_t at = file.find("  \"sources\": [");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(trackingJSON(*r), file.substr(0, at - 2) + "\n}\n");
  const std::size_t timeEnd = file.find('\n', 2) + 1;
  EXPECT_EQ(sourcesJSON(*r), file.substr(0, timeEnd) + file.substr(at));
  ASSERT_TRUE(JSONReader::Parse(trackingJSON(*r)).has_value());
  ASSERT_TRUE(JSONReader::Parse(sourcesJSON(*r)).has_value());

  // Later, without a tick: the same figures, older.
  truth->Advance(3 * base::Second);
  auto later = e->LatestReport();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Time, sim.clock->Now());
  EXPECT_EQ(later->Sources[0].Offset, r->Sources[0].Offset);
  EXPECT_EQ(later->Sources[0].ErrorBound, r->Sources[0].ErrorBound);
  EXPECT_EQ(*later->Sources[0].LastSampleAge, *r->Sources[0].LastSampleAge + 3 * base::Second);
  EXPECT_EQ(*later->Sources[0].NextPollIn,
            std::max<base::Duration>(*r->Sources[0].NextPollIn - 3 * base::Second, 0));
}

// Written after a clock update and on a status table tick, not otherwise;
// never synchronised before the first update.
TEST_F(StatusTest, WhenTheFilesAreWritten) {
  make(1);
  tick();
  EXPECT_FALSE(std::filesystem::exists(cfg.StatusFile)) << "no update, no table";
  feed(0, 100 * base::Microsecond);
  tick();
  ASSERT_TRUE(std::filesystem::exists(cfg.StatusFile));
  ASSERT_TRUE(std::filesystem::exists(cfg.MetricsFile));
  std::filesystem::remove(cfg.StatusFile);
  std::filesystem::remove(cfg.MetricsFile);
  while (ticks < 9) tick();  // nothing new measured: no update
  EXPECT_FALSE(std::filesystem::exists(cfg.StatusFile));
  tick();  // the tenth: a status table
  ASSERT_TRUE(out->Contains("status: updates=1")) << out->Text();
  EXPECT_EQ(status()["updates"].Number(), 1);
  EXPECT_TRUE(std::filesystem::exists(cfg.MetricsFile));
  for (const auto& f : std::filesystem::directory_iterator(base::DirName(cfg.StatusFile))) {
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << "left behind: " << f.path();
  }
}

// The engine writes both files as it starts, before any update, saying it
// runs and which process it is: a restarted service is never shown as the
// stopped one, and a reader can tell a writer that has gone.
TEST_F(StatusTest, TheFilesNameTheirWriterFromTheStart) {
  make(1);
  EXPECT_FALSE(std::filesystem::exists(cfg.StatusFile));
  e->publishStarted();
  JSON doc = status();
  EXPECT_TRUE(doc["running"].Bool());
  EXPECT_FALSE(doc["synchronised"].Bool());
  EXPECT_EQ(doc["not_synchronised_reason"].String(), "no clock update yet");
  const base::ProcessIdentity self = base::CurrentProcess();
  EXPECT_EQ(doc["pid"].Number(), static_cast<double>(self.ID));
  EXPECT_EQ(doc["process_start"].String(),
            base::UTCText(base::Instant::FromUnixNanos(self.StartUnixMillis * base::Millisecond)));
  const std::string prom = read(cfg.MetricsFile);
  EXPECT_NE(prom.find("\nhorolin_running 1\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("\nhorolin_process_info{pid=\"" + std::to_string(self.ID) + "\"} 1\n"),
            std::string::npos)
      << prom;
  EXPECT_NE(prom.find("\nhorolin_process_start_time_seconds " +
                      base::Sprintf("%.3f", static_cast<double>(self.StartUnixMillis) / 1000) + "\n"),
            std::string::npos)
      << prom;
}

TEST_F(StatusTest, UnsynchronisedWithoutSources) {
  cfg.MinSources = 2;
  make(2);
  feed(0, 100 * base::Microsecond);
  while (ticks < 10) tick();  // one survivor of two needed: no update
  const JSON doc = status();
  EXPECT_FALSE(doc["synchronised"].Bool());
  EXPECT_EQ(doc["stratum"].Number(), 16);
  EXPECT_EQ(doc["leap"].Number(), 3);
  EXPECT_TRUE(doc["root_delay_seconds"].IsNull());
  EXPECT_TRUE(doc["last_update"].IsNull());
  EXPECT_TRUE(doc["selected"].Array().empty());
  EXPECT_EQ(doc["sources"][std::size_t{0}]["state"].String(), "not selected");
  EXPECT_EQ(doc["sources"][std::size_t{0}]["selection"].String(), "too few");
  EXPECT_EQ(doc["sources"][std::size_t{1}]["selection"].String(), "unreachable");
  EXPECT_EQ(doc["sources"][std::size_t{1}]["state"].String(), "unreachable");
  const std::string prom = read(cfg.MetricsFile);
  EXPECT_NE(prom.find("\nhorolin_synchronised 0\n"), std::string::npos) << prom;
  EXPECT_EQ(prom.find("horolin_root_delay_seconds"), std::string::npos) << prom;
  EXPECT_EQ(prom.find("horolin_last_update_timestamp_seconds"), std::string::npos) << prom;
}

// A failed step leaves the clock as it was: not synchronised, with the
// reason, and not counted as a step; the next update that works clears it.
// The file written as the engine stops says it no longer runs.
TEST_F(StatusTest, FailedClockActionsAndTheStop) {
  cfg.MakeStep = {0.5, -1};
  make(1);
  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTime, base::Error("access denied"));
  feed(0, 2 * base::Second);
  tick();
  JSON doc = status();
  EXPECT_EQ(doc["updates"].Number(), 1);
  EXPECT_EQ(doc["steps"].Number(), 0);
  EXPECT_FALSE(doc["synchronised"].Bool());
  EXPECT_EQ(doc["not_synchronised_reason"].String(),
            "step clock failed: SetSystemTime failed: access denied");
  EXPECT_EQ(doc["stratum"].Number(), 16);
  EXPECT_TRUE(doc["reference"].IsNull());
  std::string prom = read(cfg.MetricsFile);
  EXPECT_NE(prom.find("\nhorolin_synchronised 0\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("\nhorolin_steps_total 0\n"), std::string::npos) << prom;

  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTime, std::nullopt);
  feed(0, 100 * base::Microsecond);
  tick();
  doc = status();
  EXPECT_EQ(doc["updates"].Number(), 2);
  EXPECT_TRUE(doc["synchronised"].Bool());
  EXPECT_TRUE(doc["not_synchronised_reason"].IsNull());
  EXPECT_TRUE(doc["running"].Bool());

  e->publishStopped();
  doc = status();
  EXPECT_FALSE(doc["running"].Bool());
  EXPECT_FALSE(doc["synchronised"].Bool());
  EXPECT_EQ(doc["not_synchronised_reason"].String(), "horolin has stopped");
  EXPECT_EQ(doc["updates"].Number(), 2);
  prom = read(cfg.MetricsFile);
  EXPECT_NE(prom.find("\nhorolin_running 0\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("\nhorolin_synchronised 0\n"), std::string::npos) << prom;
}

// A system that reports success and keeps its own adjustment (as Wine's
// does): said once at WARN after the first frequency write, the status not
// synchronised with the reason, no frequency learned or saved; read back
// again an hour later, when it takes it, all is as before.
TEST_F(StatusTest, AdjustmentTheSystemDidNotTake) {
  cfg.DriftFile = base::JoinPath(dir.path(), "drift");
  make(1);
  sim.system->IgnoreAdjustments(true);
  const std::string warning =
      "[WARN] the system did not take the time adjustment: another program may own the clock; "
      "horolin cannot keep time here";
  for (int i = 0; i < 3; ++i) {
    feed(0, 300 * base::Microsecond);
    tick();
  }
  EXPECT_EQ(count(warning), 1) << out->Text();
  JSON doc = status();
  EXPECT_EQ(doc["updates"].Number(), 3);
  EXPECT_FALSE(doc["synchronised"].Bool());
  EXPECT_EQ(doc["not_synchronised_reason"].String(), "the system did not take the time adjustment");
  EXPECT_EQ(e->disciplineState().freqPPM, 0) << "learned from a clock that does not move";
  e->saveDrift();
  EXPECT_FALSE(std::filesystem::exists(cfg.DriftFile));

  sim.system->IgnoreAdjustments(false);
  truth->Advance(base::Hour);
  feed(0, 300 * base::Microsecond);
  tick();
  EXPECT_TRUE(out->Contains("[INFO] the system takes the time adjustment again")) << out->Text();
  doc = status();
  EXPECT_TRUE(doc["synchronised"].Bool()) << doc["not_synchronised_reason"].String();
  EXPECT_NE(e->disciplineState().freqPPM, 0);
  e->saveDrift();
  EXPECT_TRUE(std::filesystem::exists(cfg.DriftFile));
  EXPECT_EQ(count(warning), 1);
}

// Synchronised only while the latest update is recent: four polls of the
// survivor that polls least often, within a minute and an hour.
TEST(StatusSync, ReasonsAndTheBound) {
  const base::Instant t0 = base::Instant::FromUnixNanos(1700000000 * base::Second);
  const auto survivor = [](std::int64_t poll) {
    ntp::PeerSnapshot s;
    s.Poll = poll;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> polls;  // of the survivors
    std::int64_t updates;
    base::Duration age;  // of the latest update
    SyncFacts facts;
    const char* reason;  // nullptr: synchronised
  };
  using base::Second;
  const Case cases[] = {
      {"recent", {6}, 3, 200 * Second, {}, nullptr},
      {"older than four polls of 64 s", {6}, 3, 257 * Second, {},
       "no clock update for 4m17s (more than 4m16s)"},
      {"the slowest survivor decides", {6, 8}, 3, 1000 * Second, {}, nullptr},
      {"at most an hour", {10}, 3, 3601 * Second, {}, "no clock update for 1h0m1s (more than 1h0m0s)"},
      {"at least a minute", {3}, 3, 59 * Second, {}, nullptr},
      {"at least a minute, past it", {3}, 3, 61 * Second, {}, "no clock update for 1m1s (more than 1m0s)"},
      {"no update yet", {6}, 0, 0, {}, "no clock update yet"},
      {"too few", {}, 3, 0, {}, "too few sources agree (0, 1 needed)"},
      {"a failed action", {6}, 3, 0, {true, "slew failed: denied"}, "slew failed: denied"},
      {"stopped", {6}, 3, 0, {false, ""}, "horolin has stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ntp::PeerSnapshot> survivors;
    for (std::int64_t p : c.polls) survivors.push_back(survivor(p));
    StatusReport r;
    r.Time = t0;
    r.Figures.Updates = c.updates;
    if (c.updates > 0) r.Figures.LastUpdate = t0 + (-c.age);
    r.Synchronised = c.updates > 0 && !survivors.empty();
    r.HasReference = r.Synchronised;
    r.Stratum = 3;
    r.Leap = 0;
    judgeSynchronised(r, survivors, 1, c.facts);
    EXPECT_EQ(r.Running, c.facts.running);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.Synchronised) << r.NotSynchronisedReason;
      EXPECT_EQ(r.Stratum, 3);
      continue;
    }
    EXPECT_FALSE(r.Synchronised);
    EXPECT_EQ(r.NotSynchronisedReason, c.reason);
    EXPECT_FALSE(r.HasReference);
    EXPECT_EQ(r.Stratum, 16);
    EXPECT_EQ(r.Leap, 3);
  }
}

// Where the discipline judged the sources, its verdicts name each source's
// selection, and sources that cannot all be right leave the clock
// unsynchronised with "no majority".
TEST(StatusSync, NoMajorityFromTheTicksVerdicts) {
  const base::Instant t0 = base::Instant::FromUnixNanos(1700000000 * base::Second);
  ntp::PeerSnapshot a;
  a.Name = a.Address = "127.0.0.91";
  a.Reachable = true;
  a.Samples = 8;
  a.Stratum = 1;
  ntp::PeerSnapshot b = a, c = a;
  b.Name = b.Address = "127.0.0.92";
  c.Name = c.Address = "127.0.0.93";
  DisciplineFigures f;
  f.Updates = 5;
  f.LastUpdate = t0;
  const std::vector<ntp::Verdict> split = {ntp::Verdict::NoMajority, ntp::Verdict::NoMajority};
  StatusReport r = gatherStatus(f, {a, b}, {}, 1, 3 * base::Second, t0, &split);
  ASSERT_EQ(r.Sources.size(), 2u);
  EXPECT_EQ(r.Sources[0].Selection, "no majority");
  EXPECT_EQ(r.Sources[1].Selection, "no majority");
  judgeSynchronised(r, {}, 1, {});
  EXPECT_FALSE(r.Synchronised);
  EXPECT_EQ(r.NotSynchronisedReason, "no majority");
  EXPECT_NE(statusJSON(r).find("\"not_synchronised_reason\": \"no majority\""), std::string::npos) << statusJSON(r);

  // One left out for its wander: the other is followed.
  const std::vector<ntp::Verdict> steady = {ntp::Verdict::Survivor, ntp::Verdict::Wanders, ntp::Verdict::Survivor};
  r = gatherStatus(f, {a, b, c}, {a, c}, 1, 3 * base::Second, t0, &steady);
  EXPECT_EQ(r.Sources[0].Selection, "selected");
  EXPECT_EQ(r.Sources[1].Selection, "wanders");
  EXPECT_EQ(r.Sources[2].Selection, "combined");
  judgeSynchronised(r, {a, c}, 1, {});
  EXPECT_TRUE(r.Synchronised) << r.NotSynchronisedReason;
}

// A file that cannot be written is reported once per change of error; the
// clock is disciplined all the same, and a good file is never replaced by
// a broken one.
TEST_F(StatusTest, WriteFailuresAreReportedOncePerChange) {
  const std::string sub = base::JoinPath(dir.path(), "sub");
  cfg.StatusFile = base::JoinPath(sub, "status.json");
  make(1);
  for (int i = 0; i < 3; ++i) {
    feed(0, 100 * base::Microsecond);
    tick();
  }
  EXPECT_EQ(e->disciplineState().updates, 3);
  EXPECT_EQ(count("[WARN] write statusfile: "), 1) << out->Text();
  EXPECT_TRUE(out->Contains("create " + cfg.StatusFile + ".*.tmp: ")) << out->Text();
  EXPECT_EQ(count("[WARN] write metricsfile"), 0);

  std::filesystem::create_directory(sub);
  feed(0, 100 * base::Microsecond);
  tick();
  EXPECT_EQ(count("[INFO] statusfile " + cfg.StatusFile + " written again"), 1) << out->Text();
  EXPECT_EQ(status()["updates"].Number(), 4);

  // The folder goes away, then comes back: reported again, once.
  std::filesystem::remove_all(sub);
  for (int i = 0; i < 2; ++i) {
    feed(0, 100 * base::Microsecond);
    tick();
  }
  EXPECT_EQ(count("[WARN] write statusfile: "), 2) << out->Text();
  std::filesystem::create_directory(sub);
  feed(0, 100 * base::Microsecond);
  tick();
  EXPECT_EQ(count("written again"), 2);
  EXPECT_EQ(status()["updates"].Number(), 7);
  EXPECT_EQ(e->disciplineState().updates, 7);

#ifndef _WIN32
  // A full disk: the write of the temporary file fails; the last good file
  // stays as it was.
  const std::string before = read(cfg.StatusFile);
  feed(0, 100 * base::Microsecond);
  {
    test::FullDisk full;
    tick();
  }
  EXPECT_EQ(count("[WARN] write statusfile: write "), 1) << out->Text();
  EXPECT_EQ(read(cfg.StatusFile), before);
  for (const auto& f : std::filesystem::directory_iterator(sub)) {
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
  }
#endif
}

// Texts that need escaping keep their meaning in both files.
TEST(StatusText, NamesAreEscaped) {
  const std::string names[] = {"plain", "quote\"d", "back\\slash", "line\nfeed", "tab\tand\x01",
                               "µs and ü", "bad \xff byte"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    StatusReport r;
    r.Figures.Discipline = "classic";
    SourceStatus s;
    s.Name = name;
    s.Address = "192.0.2.1";
    r.Sources.push_back(s);
    auto doc = JSONReader::Parse(statusJSON(r));
    ASSERT_TRUE(doc.has_value()) << statusJSON(r);
    const std::string want = name == "bad \xff byte" ? "bad \xef\xbf\xbd byte" : name;
    EXPECT_EQ((*doc)["sources"][std::size_t{0}]["name"].String(), want);

    std::string label;
    for (char c : want) {
      if (c == '\\') label += "\\\\";
      else if (c == '"') label += "\\\"";
      else if (c == '\n') label += "\\n";
      else label += c;
    }
    const std::string prom = statusMetrics(r);
    EXPECT_NE(prom.find("horolin_source_reach{name=\"" + label + "\",address=\"192.0.2.1\"} 0\n"),
              std::string::npos)
        << prom;
  }
}

// Every figure of the report has its series; units in the names, counters
// with _total and their TYPE lines.
TEST(StatusText, MetricsSeries) {
  StatusReport r;
  r.Time = base::Instant::FromUnixNanos(1700000000 * base::Second + 250 * base::Millisecond);
  r.Synchronised = true;
  r.HasReference = true;
  r.RootDelay = 7 * base::Millisecond;
  r.RootDispersion = 1700 * base::Microsecond;
  r.Stratum = 3;
  r.Leap = 0;
  r.Figures.Updates = 12;
  r.Figures.Steps = 1;
  r.Figures.LastOffset = -250 * base::Microsecond;
  r.Figures.FreqPPM = -3.5;
  r.Figures.LastUpdate = base::Instant::FromUnixNanos(1699999990 * base::Second);
  r.Figures.Discipline = "classic";
  r.Figures.RMSOffset = 0.0004;
  r.Figures.UpdateInterval = 64;
  SourceStatus a;
  a.Name = "pool.example";
  a.Address = "192.0.2.1";
  a.State = SourceState::Selected;
  a.Stratum = 2;
  a.Reach = 255;
  a.Offset = -250 * base::Microsecond;
  a.Delay = 4 * base::Millisecond;
  a.Jitter = 30 * base::Microsecond;
  a.Poll = 64 * base::Second;
  a.LastSampleAge = 1500 * base::Millisecond;
  a.ErrorBound = 2500 * base::Microsecond;
  a.NextPollIn = 62 * base::Second;
  SourceStatus b = a;
  b.Address = "192.0.2.2";
  b.State = SourceState::Unreachable;
  b.LastSampleAge.reset();
  b.NextPollIn.reset();
  r.Sources = {a, b, a};  // the repeated source shows once
  const std::string prom = statusMetrics(r);
  const std::string lines[] = {
      "# TYPE horolin_synchronised gauge\nhorolin_synchronised 1\n",
      "horolin_selected_sources 2\n",
      "horolin_last_offset_seconds -0.00025\n",
      "horolin_frequency_ppm -3.5\n",
      "horolin_root_delay_seconds 0.007\n",
      "horolin_root_dispersion_seconds 0.0017\n",
      "horolin_stratum 3\n",
      "horolin_leap 0\n",
      "# TYPE horolin_updates_total counter\nhorolin_updates_total 12\n",
      "# TYPE horolin_steps_total counter\nhorolin_steps_total 1\n",
      "horolin_last_update_timestamp_seconds 1699999990\n",
      "horolin_status_timestamp_seconds 1700000000.25\n",
      "horolin_discipline_info{discipline=\"classic\"} 1\n",
      "horolin_source_selected{name=\"pool.example\",address=\"192.0.2.1\"} 1\n",
      "horolin_source_selected{name=\"pool.example\",address=\"192.0.2.2\"} 0\n",
      "horolin_source_reachable{name=\"pool.example\",address=\"192.0.2.2\"} 0\n",
      "horolin_source_stratum{name=\"pool.example\",address=\"192.0.2.1\"} 2\n",
      "horolin_source_reach{name=\"pool.example\",address=\"192.0.2.1\"} 255\n",
      "horolin_source_offset_seconds{name=\"pool.example\",address=\"192.0.2.1\"} -0.00025\n",
      "horolin_source_delay_seconds{name=\"pool.example\",address=\"192.0.2.1\"} 0.004\n",
      "horolin_source_jitter_seconds{name=\"pool.example\",address=\"192.0.2.1\"} 0.00003\n",
      "horolin_source_poll_seconds{name=\"pool.example\",address=\"192.0.2.1\"} 64\n",
      "horolin_source_last_sample_age_seconds{name=\"pool.example\",address=\"192.0.2.1\"} 1.5\n",
      "horolin_rms_offset_seconds " + base::JSONNumber(0.0004) + "\n",
      "horolin_update_interval_seconds 64\n",
      "horolin_source_error_bound_seconds{name=\"pool.example\",address=\"192.0.2.1\"} 0.0025\n",
      "horolin_source_next_poll_seconds{name=\"pool.example\",address=\"192.0.2.1\"} 62\n",
  };
  // What the discipline does not know has no series.
  for (const char* name : {"horolin_current_offset_seconds", "horolin_skew_ppm", "horolin_residual_frequency_ppm",
                           "horolin_source_next_poll_seconds{name=\"pool.example\",address=\"192.0.2.2\"}"}) {
    EXPECT_EQ(prom.find(name), std::string::npos) << name;
  }
  for (const std::string& l : lines) EXPECT_NE(prom.find(l), std::string::npos) << l << "\n" << prom;
  EXPECT_EQ(prom.find("horolin_source_last_sample_age_seconds{name=\"pool.example\",address=\"192.0.2.2\"}"),
            std::string::npos);
  // One series per name and address.
  const std::string once = "horolin_source_reach{name=\"pool.example\",address=\"192.0.2.1\"}";
  EXPECT_EQ(prom.find(once), prom.rfind(once));
}

// Each source's authentication in both files: none, or nts with its cookies
// and the time of its last key exchange (null before the first).
TEST(StatusText, Authentication) {
  StatusReport r;
  r.Figures.Discipline = "classic";
  SourceStatus plain;
  plain.Name = "plain.example";
  plain.Address = "192.0.2.1";
  SourceStatus nts = plain;
  nts.Name = "nts.example";
  nts.Address = "192.0.2.2";
  nts.NTS = true;
  nts.NTSCookies = 7;
  nts.NTSLastKE = base::Instant::FromUnixNanos(1700000000 * base::Second);
  SourceStatus waiting = nts;
  waiting.Address = "192.0.2.3";
  waiting.NTSCookies = 0;
  waiting.NTSLastKE = base::Instant();
  r.Sources = {plain, nts, waiting};

  auto doc = JSONReader::Parse(statusJSON(r));
  ASSERT_TRUE(doc.has_value()) << statusJSON(r);
  const test::JSONArray& sources = (*doc)["sources"].Array();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0]["auth"].String(), "none");
  EXPECT_EQ(sources[0].Object().count("nts_cookies"), 0u);
  EXPECT_EQ(sources[1]["auth"].String(), "nts");
  EXPECT_EQ(sources[1]["nts_cookies"].Number(), 7);
  EXPECT_EQ(sources[1]["nts_last_key_exchange"].String(), base::UTCText(nts.NTSLastKE));
  EXPECT_EQ(sources[2]["nts_cookies"].Number(), 0);
  EXPECT_TRUE(sources[2]["nts_last_key_exchange"].IsNull());

  const std::string prom = statusMetrics(r);
  const std::string lines[] = {
      "horolin_source_auth_info{name=\"plain.example\",address=\"192.0.2.1\",auth=\"none\"} 1\n",
      "horolin_source_auth_info{name=\"nts.example\",address=\"192.0.2.2\",auth=\"nts\"} 1\n",
      "horolin_source_nts_cookies{name=\"nts.example\",address=\"192.0.2.2\"} 7\n",
      "horolin_source_nts_cookies{name=\"nts.example\",address=\"192.0.2.3\"} 0\n",
      "horolin_source_nts_last_key_exchange_timestamp_seconds{name=\"nts.example\",address=\"192.0.2.2\"} "
      "1700000000\n",
  };
  for (const std::string& l : lines) EXPECT_NE(prom.find(l), std::string::npos) << l << "\n" << prom;
  EXPECT_EQ(prom.find("horolin_source_nts_cookies{name=\"plain.example\""), std::string::npos);
  EXPECT_EQ(prom.find("horolin_source_nts_last_key_exchange_timestamp_seconds{name=\"nts.example\",address=\"192.0.2.3\""),
            std::string::npos);
}

// A leap second in the documents: nothing of it without one (nor any other
// mode than the default), its fields and series with one pending, and the
// status table's line.
TEST(StatusText, LeapSecond) {
  StatusReport r;
  r.Figures.Discipline = "classic";
  EXPECT_EQ(statusJSON(r).find("leap_second"), std::string::npos);
  EXPECT_EQ(statusMetrics(r).find("horolin_leap_second"), std::string::npos);

  leap::Status l;
  l.mode = leap::Mode::Smear;
  r.LeapSecond = l;
  auto doc = JSONReader::Parse(statusJSON(r));
  ASSERT_TRUE(doc.has_value()) << statusJSON(r);
  EXPECT_FALSE((*doc)["leap_second"]["pending"].Bool());
  EXPECT_TRUE((*doc)["leap_second"]["kind"].IsNull());
  EXPECT_EQ((*doc)["leap_second"]["mode"].String(), "smear");
  EXPECT_NE(statusMetrics(r).find("horolin_leap_second_pending 0\n"), std::string::npos);
  EXPECT_EQ(leapLine(l), "");

  l.pending = true;
  l.sign = -1;
  l.atUnix = 1830297600;
  l.from = "sources";
  l.smearing = true;
  l.smearSeconds = 0.25;
  l.smearRatePPM = 11.574074;
  r.LeapSecond = l;
  doc = JSONReader::Parse(statusJSON(r));
  ASSERT_TRUE(doc.has_value()) << statusJSON(r);
  const test::JSON& j = (*doc)["leap_second"];
  EXPECT_TRUE(j["pending"].Bool());
  EXPECT_EQ(j["kind"].String(), "deletion");
  EXPECT_EQ(j["at"].String(), "2028-01-01T00:00:00.000Z");
  EXPECT_EQ(j["from"].String(), "sources");
  EXPECT_TRUE(j["smearing"].Bool());
  EXPECT_EQ(j["smear_offset_seconds"].Number(), 0.25);
  const std::string prom = statusMetrics(r);
  for (const char* line : {"horolin_leap_second_pending -1\n", "horolin_leap_second_timestamp_seconds 1830297600\n",
                           "horolin_leap_second_mode_info{mode=\"smear\"} 1\n",
                           "horolin_leap_smear_offset_seconds 0.25\n"}) {
    EXPECT_NE(prom.find(line), std::string::npos) << line << "\n" << prom;
  }
  EXPECT_EQ(leapLine(l),
            "leap: deletion at 2028-01-01T00:00:00Z announced by the sources, leapsecmode smear: smearing, the clock "
            "runs +11.574ppm and never steps, +0.250000s from UTC now");
  l.smearing = false;
  l.mode = leap::Mode::Step;
  l.sign = 1;
  l.from = "leapsecfile";
  EXPECT_EQ(leapLine(l), "leap: insertion at 2028-01-01T00:00:00Z listed in the leapsecfile, leapsecmode step");
}

}  // namespace
}  // namespace horolin::engine
