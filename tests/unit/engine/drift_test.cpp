#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/drift.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"
#include "tests/support/testdir.h"
#include "tests/unit/engine/fakes.h"
#include "tests/unit/engine/sim_engine.h"

namespace horolin::engine {
namespace {

TEST(ParseDrift, Texts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"12.3456\n", 12.3456},
      {"  -7.5  ", -7.5},
      {"12.5 ppm", 12.5},
      {"+3", 3},
      {"1e3x", 1000},
      {"5e", 5},  // an exponent needs digits
      {"2.5E-1\r\n", 0.25},
      {".5", 0.5},
      {"-0", -0.0},
      {"1e-999", 0},  // too small to hold
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"ppm 12", std::nullopt},
      {"nan", std::nullopt},
      {"-inf", std::nullopt},
      {"infinity", std::nullopt},
      {"1e999", std::nullopt},  // would be infinite
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseDrift(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(FormatDrift, ThreeDecimals) {
  EXPECT_EQ(formatDrift(12.3456), "12.346\n");
  EXPECT_EQ(formatDrift(-0.0004), "-0.000\n");
  EXPECT_EQ(formatDrift(0), "0.000\n");
  EXPECT_EQ(formatDrift(-3.5), "-3.500\n");
}

struct DriftTest : ::testing::Test {
  std::shared_ptr<base::ManualClock> truth = std::make_shared<base::ManualClock>();
  clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(truth);
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  test::TempDir dir;
  std::string path = base::JoinPath(dir.path(), "drift");

  std::shared_ptr<Engine> make(const std::string& driftFile) {
    config::Config cfg = config::Default();
    cfg.DriftFile = driftFile;
    auto made = NewSimulatedEngine(cfg, sim, truth, out);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }
  bool frequencyWritten() {
    for (const auto& c : sim.system->Calls()) {
      if (c.rfind("SetSystemTimeAdjustment", 0) == 0) return true;
    }
    return false;
  }
  std::string read(const std::string& p) {
    auto t = base::ReadFile(p);
    return t.ok() ? *t : "<" + t.error().Message() + ">";
  }
};

TEST_F(DriftTest, LoadsAppliesAndWritesBack) {
  ASSERT_TRUE(base::WriteFile(path, "12.3456\n").ok());
  auto e = make(path);
  EXPECT_EQ(e->disciplineState().freqPPM, 12.3456);
  EXPECT_TRUE(out->Contains("[INFO] loaded drift +12.346 ppm from " + path + "\n")) << out->Text();
  EXPECT_EQ(sim.clock->Adjustment(), 156251u);  // 156250 + trunc(1.929)
  EXPECT_FALSE(sim.clock->Disabled());
  e->saveDrift();
  EXPECT_EQ(read(path), "12.346\n");
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
}

TEST_F(DriftTest, NoNumberMeansNothingAtAll) {
  for (const char* text : {"", "abc", "nan", "inf"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFile(path, text).ok());
    out = std::make_shared<CaptureWriter>();
    sim.system->ClearCalls();
    auto e = make(path);
    EXPECT_EQ(e->disciplineState().freqPPM, 0);
    EXPECT_EQ(out->Text(), "");
    EXPECT_FALSE(frequencyWritten());
  }
  out = std::make_shared<CaptureWriter>();
  sim.system->ClearCalls();
  auto e = make(base::JoinPath(dir.path(), "missing"));
  EXPECT_EQ(e->disciplineState().freqPPM, 0);
  EXPECT_EQ(out->Text(), "");
  EXPECT_FALSE(frequencyWritten());
}

TEST_F(DriftTest, OutOfRangeValueKeptAsReadAndApplyFailureLogged) {
  ASSERT_TRUE(base::WriteFile(path, "-750.25\n").ok());
  auto e = make(path);
  EXPECT_EQ(e->disciplineState().freqPPM, -750.25);
  EXPECT_EQ(sim.clock->Adjustment(), 156250u - 78u);  // the adjuster limits to -500
  e->saveDrift();
  EXPECT_EQ(read(path), "-750.250\n");

  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTimeAdjustment, base::Error("denied"));
  out = std::make_shared<CaptureWriter>();
  auto f = make(path);
  EXPECT_TRUE(out->Contains("[WARN] failed to apply drift: denied\n")) << out->Text();
  EXPECT_EQ(f->disciplineState().freqPPM, -750.25);
}

TEST_F(DriftTest, EmptyPathReadsAndWritesNothing) {
  auto e = make("");
  EXPECT_EQ(out->Text(), "");
  EXPECT_FALSE(frequencyWritten());
  e->saveDrift();
  EXPECT_FALSE(base::FileExists(".tmp"));
  EXPECT_EQ(out->Text(), "");
}

TEST_F(DriftTest, CreatesMissingDirectories) {
  const std::string deep = base::JoinPath(base::JoinPath(dir.path(), "a"), "b");
  const std::string p = base::JoinPath(deep, "drift");
  auto e = make(p);
  e->saveDrift();
  EXPECT_EQ(read(p), "0.000\n");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(deep).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
#endif
}

TEST_F(DriftTest, TemporaryFileThatCannotBeWrittenLeavesTheOldFile) {
  ASSERT_TRUE(base::WriteFile(path, "1.0\n").ok());
  auto e = make(path);
  std::filesystem::create_directory(path + ".tmp");  // cannot be opened as a file
  e->saveDrift();
  EXPECT_EQ(read(path), "1.0\n");
  EXPECT_TRUE(out->Contains("[WARN] write driftfile: ")) << out->Text();
}

TEST_F(DriftTest, RenameThatFailsLeavesTheTemporaryFile) {
  // The drift path is a directory: the rename fails, and so does the direct
  // write, which is not reported.
  std::filesystem::create_directories(base::JoinPath(path, "inside"));
  auto e = make(path);
  e->saveDrift();
  EXPECT_EQ(read(path + ".tmp"), "0.000\n");
  EXPECT_EQ(out->Text(), "");
}

TEST(WriteDriftFile, FailedRenameFallsBackToADirectWrite) {
  std::vector<std::string> ops;
  DriftFileOps fake{
      [&](const std::string& p, std::string_view data) {
        ops.push_back("write " + p + " " + std::string(data));
        return base::Ok();
      },
      [&](const std::string& from, const std::string& to) -> base::Status {
        ops.push_back("rename " + from + " " + to);
        return base::Error("busy");
      }};
  ASSERT_TRUE(writeDriftFile("d/drift", "1.250\n", fake).ok());
  EXPECT_EQ(ops, (std::vector<std::string>{"write d/drift.tmp 1.250\n", "rename d/drift.tmp d/drift",
                                           "write d/drift 1.250\n"}));

  ops.clear();
  fake.write = [&](const std::string& p, std::string_view) -> base::Status {
    ops.push_back("write " + p);
    return base::Error("disk full");
  };
  auto st = writeDriftFile("d/drift", "1.250\n", fake);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(ops, (std::vector<std::string>{"write d/drift.tmp"}));
}

TEST_F(DriftTest, OverlappingSavesLeaveOneCompleteValue) {
  auto e = make(path);
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) e->saveDrift();
    });
  }
  for (int i = 0; i < 20; ++i) e->adjustFrequency(100 * base::Microsecond);
  for (auto& t : savers) t.join();
  // adjustFrequency at update 0 starts saves of its own too.
  while (e->ActiveWorkers() > 0) std::this_thread::yield();
  e->saveDrift();
  EXPECT_EQ(read(path), formatDrift(e->disciplineState().freqPPM));
  EXPECT_EQ(out->Count("write driftfile"), 0);
}

}  // namespace
}  // namespace horolin::engine
