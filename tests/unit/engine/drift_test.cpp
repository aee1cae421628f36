/*
 * Checks how an engine reads a saved frequency correction when it is built, applies it to a
 * simulated clock and writes it back. The text parser, the formatter and the write-then-rename
 * routine are tested on their own; the rest goes through an engine made by the fixture. Loading
 * happens during construction, so a test puts the drift file in place first, then calls make, then
 * looks at the log, the recorded system calls and the file. The simulated clock and the log writer
 * belong to the fixture and outlive one engine, so tests that build several swap the writer, and
 * clear the call list where they check it, before the next one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "internal/base/io.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/drift.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"
#include "tests/support/fulldisk.h"
#include "tests/support/testdir.h"
#include "tests/unit/engine/fakes.h"
#include "tests/unit/engine/sim_engine.h"

namespace horolin::engine {
namespace {

TEST(ParseDrift, Texts) {
  struct Case {
    // A std::string rather than a char pointer, because two cases carry a NUL byte and pass their
    // length explicitly. With 12 bytes, "12.5\0garbage" reaches the parser whole, and the NUL ends
    // the number just as other trailing text does.
    std::string text;
    std::optional<double> want;
  };
  // Some literals are split in two on purpose: "\xbf" followed directly by a digit would be read
  // as one longer hex escape, and "\0" followed by "12" as the octal escape \012.
  const Case cases[] = {
      {"12.3456\n", 12.3456},
      {"  -7.5  ", -7.5},
      {"12.5 ppm", 12.5},
      {"+3", 3},
      {"1e3x", 1000},
      {"5e", 5},  // an exponent needs digits
      {"2.5E-1\r\n", 0.25},
      {"\xef\xbb\xbf" "251.618\r\n", 251.618},  // as Notepad saves it
      {"\xef\xbb\xbf \t-3.5 ppm", -3.5},
      {"\xef\xbb\xbf", std::nullopt},
      {" \xef\xbb\xbf" "1", std::nullopt},  // a mark only at the start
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
      {std::string("12.5\0garbage", 12), 12.5},
      {std::string("\0" "12", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseDrift(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Exact equality is intended, with no tolerance. Since -0.0 equals 0.0, the "-0" case does
      // not check the sign of the zero.
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(FormatDrift, ThreeDecimals) {
  EXPECT_EQ(formatDrift(12.3456), "12.346\n");
  // The sign survives rounding to zero: -0.0004 has no digit left in three decimals but still
  // prints as "-0.000".
  EXPECT_EQ(formatDrift(-0.0004), "-0.000\n");
  EXPECT_EQ(formatDrift(0), "0.000\n");
  EXPECT_EQ(formatDrift(-3.5), "-3.500\n");
}

// Members are initialised in the order declared, so truth must stay ahead of sim, and dir ahead of
// path.
struct DriftTest : ::testing::Test {
  std::shared_ptr<base::ManualClock> truth = std::make_shared<base::ManualClock>();
  clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(truth);
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  test::TempDir dir;
  std::string path = base::JoinPath(dir.path(), "drift");

  // Builds an engine on the fixture's clock and on whatever writer out points to at that moment.
  // The ASSERT macros need a void function, so a failure is recorded with EXPECT_TRUE and null is
  // returned.
  std::shared_ptr<Engine> make(const std::string& driftFile) {
    config::Config cfg = config::Default();
    cfg.DriftFile = driftFile;
    auto made = NewSimulatedEngine(cfg, sim, truth, out);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }
  // Looks for the call name at position 0 of each recorded entry, whatever arguments follow. It
  // covers the calls recorded since the list was last cleared.
  bool frequencyWritten() {
    for (const auto& c : sim.system->Calls()) {
      if (c.rfind("SetSystemTimeAdjustment", 0) == 0) return true;
    }
    return false;
  }
  std::string read(const std::string& p) {
    auto t = base::ReadFile(p);
    // An error comes back as text in angle brackets, so a failed read shows its reason in the
    // mismatch instead of stopping the test.
    return t.ok() ? *t : "<" + t.error().Message() + ">";
  }
};

// The temporary files left beside the drift file.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST_F(DriftTest, LoadsAppliesAndWritesBack) {
  ASSERT_TRUE(base::WriteFile(path, "12.3456\n").ok());
  auto e = make(path);
  // The state holds the value at full precision; only the log line and the saved file round it to
  // 12.346.
  EXPECT_EQ(e->disciplineState().freqPPM, 12.3456);
  EXPECT_TRUE(out->Contains("[INFO] loaded drift +12.346 ppm from " + path + "\n")) << out->Text();
  // 12.3456 ppm of 156250 is 156250 * 12.3456 / 1000000 = 1.929, and the fraction is dropped.
  EXPECT_EQ(sim.clock->Adjustment(), 156251u);  // 156250 + trunc(1.929)
  EXPECT_FALSE(sim.clock->Disabled());
  e->saveDrift();
  EXPECT_EQ(read(path), "12.346\n");
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// The stop's save is the last: a periodic save that runs after it (its
// task started before the stop) leaves the file alone.
TEST_F(DriftTest, NothingWrittenAfterTheLastSave) {
  ASSERT_TRUE(base::WriteFile(path, "12.3456\n").ok());
  auto e = make(path);
  e->saveDrift(true);
  EXPECT_EQ(read(path), "12.346\n");
  // Serves as a marker: the engine still holds 12.3456, so a further write would turn the file
  // back into 12.346.
  ASSERT_TRUE(base::WriteFile(path, "1.5\n").ok());
  e->saveDrift();
  EXPECT_EQ(read(path), "1.5\n");
}

// A file without a number is treated like a missing one: the frequency starts at 0, no line is
// logged and the clock is not touched. This differs from a file that exists but cannot be read,
// which gives a warning.
TEST_F(DriftTest, NoNumberMeansNothingAtAll) {
  for (const char* text : {"", "abc", "nan", "inf"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFile(path, text).ok());
    out = std::make_shared<CaptureWriter>();
    // The simulated system is shared by the engines of this loop, so calls from an earlier round
    // would otherwise be counted against this one.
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
  // At the limit of -500 ppm the change is 156250 * 500 / 1000000 = 78.125, cut to 78. The limit
  // applies to the clock only; the state and the saved file keep -750.25.
  EXPECT_EQ(sim.clock->Adjustment(), 156250u - 78u);  // the adjuster limits to -500
  e->saveDrift();
  EXPECT_EQ(read(path), "-750.250\n");

  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTimeAdjustment, base::Error("denied"));
  out = std::make_shared<CaptureWriter>();
  auto f = make(path);
  EXPECT_TRUE(out->Contains("[WARN] failed to apply drift: denied\n")) << out->Text();
  // A refused adjustment does not discard the loaded value.
  EXPECT_EQ(f->disciplineState().freqPPM, -750.25);
}

TEST_F(DriftTest, EmptyPathReadsAndWritesNothing) {
  auto e = make("");
  EXPECT_EQ(out->Text(), "");
  EXPECT_FALSE(frequencyWritten());
  e->saveDrift();
  // With an empty path, a name made by adding a suffix would land in the working directory as
  // ".tmp".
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
  // The mask keeps the nine permission bits and drops set-id and sticky bits, which a directory
  // may inherit.
  EXPECT_EQ(std::filesystem::status(deep).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
#endif
}

// Links planted beside the drift file: as the temporary file's old fixed
// name, and as the drift file itself. The victim is never written.
TEST_F(DriftTest, SaveFollowsNoLink) {
  const std::string victim = base::JoinPath(dir.path(), "victim");
  ASSERT_TRUE(base::WriteFile(victim, "precious\n").ok());
  std::error_code ec;
  // The overload with an error code lets a system that refuses symbolic links skip the test
  // instead of failing it by exception.
  std::filesystem::create_symlink(victim, path + ".tmp", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto e = make(path);
  e->saveDrift();
  EXPECT_EQ(read(path), "0.000\n");
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_EQ(out->Count("[WARN]"), 0) << out->Text();

  // The first save left a regular file here, and the name must be free before a link can take it.
  ASSERT_TRUE(base::RemoveFile(path).ok());
  std::filesystem::create_symlink(victim, path);
  e->saveDrift();
  EXPECT_TRUE(out->Contains("[WARN] write driftfile: write " + path + ": is a symbolic link\n"))
      << out->Text();
  EXPECT_EQ(read(victim), "precious\n");
  // The link must still be there: a rename onto it would have replaced it with a regular file
  // while leaving the victim intact.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// Drift files that exist but cannot be read: each is reported once at start,
// its value is not used, and no save ever writes over it (nor leaves a
// temporary file beside it). A device is reached through a link in the
// test's directory, so that a save that went wrong would replace the link
// and never the device.
TEST_F(DriftTest, UnreadableFileIsReportedAndKept) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the reason the WARN shows
  };
  // Four characters plus the padding make kMaxDriftBytes + 1 bytes: with 4096, 4 + 4093 = 4097.
  // The content is a valid number, so size is the sole reason to refuse it.
  const std::string big = "12.5" + std::string(kMaxDriftBytes - 4 + 1, ' ');
  std::vector<Case> cases = {
      {"directory",
       [&] {
         std::filesystem::create_directories(base::JoinPath(path, "inside"));
         return "open " + path + ": is a directory";
       }},
      {"larger than 4 KiB",
       [&] {
         EXPECT_TRUE(base::WriteFile(path, big).ok());
         return "read " + path + ": more than 4096 bytes";
       }},
#ifndef _WIN32
      {"FIFO",
       [&] {
         // Nothing opens the other end, so a plain blocking open for reading would hang the test.
         EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
         return "open " + path + ": not a regular file";
       }},
      {"link to /dev/zero",
       [&] {
         // This device never reports an end of file, so reading it to the end would not finish.
         std::filesystem::create_symlink("/dev/zero", path);
         return "open " + path + ": not a regular file";
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not its target, so clearing up after the device case leaves the
    // device alone.
    std::filesystem::remove_all(path);
    const std::string reason = c.make();
    // symlink_status does not follow links, so a link replaced by a regular file shows up as a
    // changed type.
    const auto before = std::filesystem::symlink_status(path).type();
    out = std::make_shared<CaptureWriter>();
    sim.system->ClearCalls();
    auto e = make(path);
    // Skips the 24 characters ahead of the level tag and compares all that remains, which also
    // proves that nothing else was logged. If the log is shorter than that, substr throws and the
    // test fails.
    EXPECT_EQ(out->Text().substr(24),
              "[WARN] read driftfile: " + reason + "; the file is kept and not written\n");
    EXPECT_EQ(e->disciplineState().freqPPM, 0);
    EXPECT_FALSE(frequencyWritten());
    // This can start a save on a worker, so the loop below waits for the workers to finish before
    // the file is checked.
    e->adjustFrequency(200 * base::Microsecond);  // a value that would be saved
    while (e->ActiveWorkers() > 0) std::this_thread::yield();
    e->saveDrift();
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    // Still the one warning from loading: the refused saves add none.
    EXPECT_EQ(out->Count("[WARN]"), 1);
  }
  // The same file within the bound loads.
  std::filesystem::remove_all(path);
  // Exactly kMaxDriftBytes bytes, so the bound is inclusive.
  ASSERT_TRUE(base::WriteFile(path, big.substr(0, kMaxDriftBytes)).ok());
  EXPECT_EQ(make(path)->disciplineState().freqPPM, 12.5);
}

#ifndef _WIN32
// Drops, on the calling thread only, the capabilities that let root read
// any file, so that mode 000 means what it says for a test run as root;
// gives them back when destroyed.
class NoReadOverride {
 public:
  NoReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // Both capabilities have numbers below 32 and so sit in the first of the two 32-bit words.
    // Only the effective set is cleared; they stay in the permitted set, without which the
    // destructor could not raise them again.
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~NoReadOverride() {
    // Restores only what was really dropped; if either call in the constructor failed, nothing
    // changed and there is nothing to undo.
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved sets a second time, at the end of its own life.
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

 private:
  // Version 3 of this interface uses two data structs, hence the arrays of two. Process id 0 means
  // the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(DriftTest, FileWithoutReadPermissionIsKept) {
  ASSERT_TRUE(base::WriteFile(path, "12.5\n").ok());
  std::filesystem::permissions(path, std::filesystem::perms::none);
  std::shared_ptr<Engine> e;
  {
    NoReadOverride asUser;
    // Probes first, since the drop may have failed or the file system may ignore modes. The engine
    // must be built inside this scope, on this thread, for its read to be refused.
    if (base::ReadFile(path).ok()) GTEST_SKIP() << "mode 000 is readable here";
    e = make(path);
  }
  EXPECT_EQ(out->Text().substr(24), "[WARN] read driftfile: open " + path +
                                        ": permission denied; the file is kept and not written\n");
  EXPECT_EQ(e->disciplineState().freqPPM, 0);
  // The capabilities are back by now, and a rename needs rights on the directory rather than the
  // file. What protects the file is that the engine remembers the failed load.
  e->saveDrift();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  EXPECT_EQ(read(path), "12.5\n");
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(DriftTest, FullDiskIsReportedAndLeavesTheOldFile) {
  // Written as "1.0" because a save would produce "1.000", so the final check tells an untouched
  // file from a rewritten one.
  ASSERT_TRUE(base::WriteFile(path, "1.0\n").ok());
  auto e = make(path);
  {
    test::FullDisk full;
    e->saveDrift();
  }
  EXPECT_TRUE(out->Contains("[WARN] write driftfile: write " + path + ".*.tmp: file too large\n"))
      << out->Text();
  EXPECT_EQ(read(path), "1.0\n");
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}
#endif

TEST_F(DriftTest, PathThatBecomesADirectoryIsReported) {
  // Built while the path is still free, so loading finds nothing wrong and saving stays enabled.
  // The directory made next holds an entry, and a file cannot be renamed over it.
  auto e = make(path);
  std::filesystem::create_directories(base::JoinPath(path, "inside"));
  e->saveDrift();
  EXPECT_TRUE(out->Contains("[WARN] write driftfile: rename " + path + ".*.tmp " + path + ": ")) << out->Text();
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_TRUE(base::FileExists(base::JoinPath(path, "inside")));
}

// A failed rename leaves the old file as it was: the drift file is never
// written in place, where a crash would leave it empty or half written.
TEST(WriteDriftFile, FailedStepsLeaveTheOldFileAlone) {
  std::vector<std::string> ops;
  // Captured by reference, so the second half of the test can change the outcome of the write step
  // without building new fakes.
  base::Status writeNew = base::Ok();
  DriftFileOps fake{
      [](const std::string& p) { return p + ".T.tmp"; },
      [&](const std::string& p, std::string_view data) -> base::Status {
        ops.push_back("new " + p + " " + std::string(data));
        return writeNew;
      },
      [&](const std::string& from, const std::string& to) -> base::Status {
        ops.push_back("rename " + from + " " + to);
        return base::Error("busy");
      },
      [&](const std::string& p) -> base::Status {
        ops.push_back("remove " + p);
        return base::Ok();
      }};
  auto st = writeDriftFile("d/drift", "1.250\n", fake);
  ASSERT_FALSE(st.ok());
  // The caller sees the error of the rename, not the result of the clean-up after it.
  EXPECT_EQ(st.error().Message(), "busy");
  EXPECT_EQ(ops, (std::vector<std::string>{"new d/drift.T.tmp 1.250\n", "rename d/drift.T.tmp d/drift",
                                           "remove d/drift.T.tmp"}));

  // A temporary file that cannot be written or flushed is not renamed.
  ops.clear();
  writeNew = base::Error("disk full");
  st = writeDriftFile("d/drift", "1.250\n", fake);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "disk full");
  // No remove is expected here: clearing up a half-written file is left to the write step itself.
  EXPECT_EQ(ops, (std::vector<std::string>{"new d/drift.T.tmp 1.250\n"}));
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
  // The last overlapping save may have written an older value, so one more is made once the
  // threads and workers are done; only then must file and state agree.
  e->saveDrift();
  EXPECT_EQ(read(path), formatDrift(e->disciplineState().freqPPM));
  // Saves running at the same time must not trip over each other's temporary files, which would
  // show up as a write warning.
  EXPECT_EQ(out->Count("write driftfile"), 0);
}

}  // namespace
}  // namespace horolin::engine
