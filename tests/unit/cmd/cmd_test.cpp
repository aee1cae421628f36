/*
 * Checks the horolin command around its engine: flag parsing, usage text, configuration summary,
 * signal queue and console runs. The log is captured in memory and compared as text, so the
 * wording and order of log lines are part of what is fixed here. runConsole reads a configuration
 * file, logs its summary and then calls an engine, which these tests replace with a lambda that
 * returns at once; the lambda's status decides the exit code. Two tests go through runEngine
 * itself, on a simulated clock. Where a ClockKeeper is passed, its claim has to succeed before the
 * engine may run.
 */
#include <gtest/gtest.h>

#include "tests/support/capture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "cmd/horolin/app.h"
#include "cmd/horolin/flags.h"
#include "cmd/horolin/keeper.h"
#include "cmd/horolin/run.h"
#include "cmd/horolin/signals.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/power/power.h"
#include "tests/support/testdir.h"

namespace horolin::cmd {
namespace {

using Capture = test::CaptureWriter;

// Gives each case a fresh flag set whose results land in plain fields. The set keeps pointers to
// the sibling members, which Parse writes through later, so an object of this type must stay where
// it was built and not be copied. Starting config at "unset" tells a flag that was never given
// from "-config=", which stores an empty string.
struct Flags {
  bool install = false, uninstall = false, console = false, version = false;
  std::string config = "unset";
  FlagSet set;
  Flags() {
    set.Bool("install", &install, "");
    set.Bool("uninstall", &uninstall, "");
    set.String("config", &config, "");
    set.Bool("console", &console, "");
    set.Bool("version", &version, "");
  }
};

// Parsing goes left to right and stops at the first word that is not a flag; that word and all
// after it are left, in order, in Args().
TEST(Flags, Parses) {
  struct Case {
    std::vector<std::string> args;
    bool install, console;
    std::string config;
    std::vector<std::string> rest;
  };
  // The terminators differ: "-" is an ordinary word, so it ends the flags and stays in the rest,
  // while "--" ends them and is dropped. Once a plain word has ended the flags, a later "--" is
  // kept: "-config x rest --" leaves "rest" and "--". A repeated flag takes its last value, so
  // "-install=1 -install=0" ends false.
  const Case cases[] = {
      {{}, false, false, "unset", {}},
      {{"-install", "--console"}, true, true, "unset", {}},
      {{"-config", "-install"}, false, false, "-install", {}},  // the value is the next word
      {{"--config=a=b"}, false, false, "a=b", {}},
      {{"-config="}, false, false, "", {}},
      {{"-install=false", "-console=T"}, false, true, "unset", {}},
      {{"-install=1", "-install=0"}, false, false, "unset", {}},
      {{"run", "-install"}, false, false, "unset", {"run", "-install"}},
      {{"-console", "-", "-install"}, false, true, "unset", {"-", "-install"}},
      {{"-console", "--", "-install"}, false, true, "unset", {"-install"}},
      {{"-config", "x", "rest", "--"}, false, false, "x", {"rest", "--"}},
  };
  for (const Case& c : cases) {
    // The first case has no arguments, so args[0] must not be touched for it.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    Flags f;
    ASSERT_EQ(f.set.Parse(c.args), FlagSet::Outcome::Parsed) << f.set.ErrorLine();
    EXPECT_EQ(f.install, c.install);
    EXPECT_EQ(f.console, c.console);
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

// The first word that asks for help or is wrong decides the outcome, and nothing after it is
// looked at. Help leaves the error line empty.
TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string line;
  };
  using O = FlagSet::Outcome;
  // Order matters in two of these: "-console -h -bogus" is help because -h comes before the
  // unknown flag, while "-bogus -h" is an error. Names are case sensitive. An unknown flag is
  // reported with one dash and without its value, so "--nope=1" becomes "-nope", but a word with
  // bad syntax is repeated whole. An empty value is an error for a boolean, though a string flag
  // accepts it.
  const Case cases[] = {
      {{"-h"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-help=x"}, O::Help, ""},
      {{"-console", "-h", "-bogus"}, O::Help, ""},
      {{"-HELP"}, O::Error, "flag provided but not defined: -HELP"},
      {{"-Install"}, O::Error, "flag provided but not defined: -Install"},
      {{"--nope=1"}, O::Error, "flag provided but not defined: -nope"},
      {{"---install"}, O::Error, "bad flag syntax: ---install"},
      {{"-=1"}, O::Error, "bad flag syntax: -=1"},
      {{"--=1"}, O::Error, "bad flag syntax: --=1"},
      {{"-config"}, O::Error, "flag needs an argument: -config"},
      {{"-install=yes"}, O::Error, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-console="}, O::Error, "invalid boolean value \"\" for -console: parse error"},
      {{"-bogus", "-h"}, O::Error, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Flags f;
    EXPECT_EQ(f.set.Parse(c.args), c.outcome);
    EXPECT_EQ(f.set.ErrorLine(), c.line);
  }
}

TEST(Flags, BoolWords) {
  for (const char* w : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The variable starts at the opposite of the expected value, so a call that returns true
    // without storing anything fails too.
    bool v = false;
    EXPECT_TRUE(ParseBoolWord(w, &v) && v) << w;
  }
  for (const char* w : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBoolWord(w, &v) && !v) << w;
  }
  // Only the listed spellings count: all lower case, all upper case or a leading capital. Mixed
  // case such as "tRUE" is refused, and so are numbers other than 0 and 1.
  for (const char* w : {"", "yes", "on", "tRUE", "2"}) {
    bool v = false;
    EXPECT_FALSE(ParseBoolWord(w, &v)) << w;
  }
}

TEST(Usage, NamesTheLastPathElement) {
  const std::string u = usageText("horolin");
  // The length follows the program name, which appears five times in the text; 797 is the length
  // for a two-letter name. "horolin" has five letters more, which adds 5 * 5, and the one-letter
  // "h" below takes 5 away. Any edit to the usage text changes 797.
  EXPECT_EQ(u.size(), 797u + 5 * 5);
  EXPECT_EQ(u.rfind("horolin - NTP client for Windows\n\nUsage:\n  horolin [options]\n", 0), 0u);
  // The last 22 characters are two spaces, "horolin", a space, "-uninstall" and two newlines: 2 +
  // 7 + 1 + 10 + 2.
  EXPECT_EQ(u.substr(u.size() - 22), "  horolin -uninstall\n\n");
  EXPECT_NE(u.find("  horolin -config C:\\Program Files\\horolin\\horolin.cfg\n"), std::string::npos);
  EXPECT_EQ(usageText(base::JoinPath(base::JoinPath("some", "dir"), "h")).size(), 797u - 5);
#ifdef _WIN32
  // On Windows both separators split the path, even when mixed, and whichever comes last marks the
  // start of the name.
  EXPECT_EQ(usageText("C:\\bin/x\\horolin.exe"), usageText("horolin.exe"));
  EXPECT_EQ(usageText("C:/bin\\x/horolin.exe"), usageText("horolin.exe"));
#endif
}

// Fills in only the kind, the address and the NTS flag; the other fields keep the defaults of
// config::Source, and a test sets those it needs afterwards.
config::Source src(const char* kind, const char* addr, bool nts) {
  config::Source s;
  s.Kind = kind;
  s.Address = addr;
  s.NTS = nts;
  return s;
}

TEST(Summary, LinesWithNTSSourcesAndNoNTSWarning) {
  auto out = std::make_shared<Capture>();
  auto log = logging::Logger::New(out, true);
  config::Config cfg = config::Default();
  cfg.DriftFile = "C:\\Program Files\\horolin\\drift";  // the Windows default, in every build
  // NTS and plain sources are mixed on purpose: the full text expected below leaves no room for a
  // warning about either.
  cfg.Sources = {src("server", "a", true), src("pool", "p", true), src("server", "b", false)};
  cfg.Sources[0].IBurst = true;
  cfg.Sources[1].MaxSources = 4;
  cfg.Sources[2].Prefer = true;
  cfg.Sources[2].NoSelect = true;
  cfg.MinSources = 2;
  cfg.MaxDistance = 1500 * base::Nanosecond;
  // The threshold is printed with three decimals, so 0.0005 rounds up to 0.001s, and the limit of
  // -1 is printed as it stands.
  cfg.MakeStep = {0.0005, -1};
  cfg.RTCSync = false;
  printConfigSummary(*log, cfg);
  EXPECT_EQ(out->Lines(),
            "[INFO] sources: 3, minsources=2, minpoll=6 maxpoll=10 maxdistance=1.5\u00b5s "
            "makestep=0.001s/-1 rtcsync=false driftfile=C:\\Program Files\\horolin\\drift\n"
            "[INFO]   server a iburst=true prefer=false noselect=false maxsources=0 nts=true\n"
            "[INFO]   pool p iburst=false prefer=false noselect=false maxsources=4 nts=true\n"
            "[INFO]   server b iburst=false prefer=true noselect=true maxsources=0 nts=false\n");
}

TEST(Summary, NoWarningWithoutNTS) {
  auto out = std::make_shared<Capture>();
  auto log = logging::Logger::New(out, true);
  config::Config cfg = config::Default();
  cfg.DriftFile = "C:\\Program Files\\horolin\\drift";  // the Windows default, in every build
  cfg.Sources = {src("server", "a", false)};
  printConfigSummary(*log, cfg);
  EXPECT_EQ(out->Lines(),
            "[INFO] sources: 1, minsources=1, minpoll=6 maxpoll=10 maxdistance=1.5s makestep=1.000s/3 "
            "rtcsync=true driftfile=C:\\Program Files\\horolin\\drift\n"
            "[INFO]   server a iburst=false prefer=false noselect=false maxsources=0 nts=false\n");
}

TEST(Summary, DisciplineShownOnlyWhenNotClassic) {
  config::Config cfg = config::Default();
  cfg.DriftFile = "C:\\Program Files\\horolin\\drift";  // the Windows default, in every build
  cfg.Sources = {src("server", "a", false)};
  // The same configuration serves both rounds and only the mode changes, so the tail is the whole
  // difference between the two first lines.
  const std::string head =
      "[INFO] sources: 1, minsources=1, minpoll=6 maxpoll=10 maxdistance=1.5s makestep=1.000s/3 "
      "rtcsync=true driftfile=C:\\Program Files\\horolin\\drift";
  for (const auto& [mode, tail] : {std::pair<std::string, std::string>{"classic", ""},
                                   {"adaptive", " discipline=adaptive"}}) {
    auto out = std::make_shared<Capture>();
    auto log = logging::Logger::New(out, true);
    cfg.Discipline = mode;
    printConfigSummary(*log, cfg);
    EXPECT_EQ(out->Lines().substr(0, out->Lines().find('\n')), head + tail);
  }
}

TEST(SignalQueue, HoldsTwoAndDropsTheRest) {
  SignalQueue q(2);
  EXPECT_TRUE(q.Push("interrupt"));
  EXPECT_TRUE(q.Push("terminated"));
  // A full queue refuses at once instead of blocking, and what it already holds stays in order.
  EXPECT_FALSE(q.Push("interrupt"));
  EXPECT_EQ(q.Pop(), "interrupt");
  EXPECT_EQ(q.Pop(), "terminated");
}

#ifdef _WIN32
// Windows ends the process when the handler returns from a close event, so
// it must hold it until the engine has stopped; Ctrl+C returns at once.
TEST(SignalQueue, CloseEventIsHeldUntilTheEngineStopped) {
  auto q = std::make_shared<SignalQueue>(2);
  auto catcher = CatchSignals(q);
  EXPECT_NE(consoleEvent(0 /* CTRL_C_EVENT */), 0);
  EXPECT_EQ(q->Pop(), "interrupt");
  std::atomic<bool> returned{false};
  // The close event blocks its caller, so it needs a thread of its own; on this one the call to
  // EngineStopped below would never be reached. The checks up to the join are EXPECTs because an
  // early return would destroy a thread that can still be joined, which ends the process.
  std::thread close([&] {
    EXPECT_NE(consoleEvent(2 /* CTRL_CLOSE_EVENT */), 0);
    returned = true;
  });
  EXPECT_EQ(q->Pop(), "terminated");
  // Gives the handler time to return too early. The wait can't make a correct handler fail, since
  // nothing releases it before EngineStopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned);
  catcher->EngineStopped();
  close.join();
  EXPECT_TRUE(returned);
}
#endif

// Console mode with the engine replaced: the exit code and what it logs.
TEST(Console, EngineResultDecidesTheExitCode) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "c.cfg");
  ASSERT_TRUE(base::WriteFile(path, "server 127.0.0.75\n"));
  // The expected start stops after minsources; the Summary tests cover the rest of that line.
  const std::string head = "[INFO] horolin 1-dev starting in console mode\n[INFO] config: " + path +
                           "\n[INFO] sources: 1, minsources=1,";

  auto out = std::make_shared<Capture>();
  bool ran = false;
  int rc = runConsole(path, out,
                      [&](const base::Cancellation& cancel, std::shared_ptr<const config::Config> cfg,
                          std::shared_ptr<logging::Logger>) -> base::Status {
                        ran = true;
                        EXPECT_FALSE(cancel.Cancelled());
                        EXPECT_EQ(cfg->Sources.at(0).Address, "127.0.0.75");
                        return base::Error("boom");
                      });
  // The checks inside the lambda count only if it was called.
  EXPECT_TRUE(ran);
  EXPECT_EQ(rc, 1);
  std::string lines = out->Lines();
  EXPECT_EQ(lines.rfind(head, 0), 0u) << lines;
  EXPECT_NE(lines.find("\n[ERROR] engine error: boom\n"), std::string::npos) << lines;

  // A new capture, so that the error logged by the first run can't show up in the second.
  out = std::make_shared<Capture>();
  rc = runConsole(path, out,
                  [&](const base::Cancellation&, std::shared_ptr<const config::Config>,
                      std::shared_ptr<logging::Logger>) -> base::Status { return base::Ok(); });
  EXPECT_EQ(rc, 0);
  lines = out->Lines();
  EXPECT_EQ(lines.rfind(head, 0), 0u) << lines;
  EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
}

// The console's logfile honours logsize: the summary alone fills more than
// one file of 200 bytes.
TEST(Console, LogFileIsRotated) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "c.cfg");
  const std::string logPath = base::JoinPath(dir.path(), "console log.txt");
  // The path holds a space and is therefore quoted in the configuration.
  ASSERT_TRUE(base::WriteFile(path, "server 127.0.0.120\nlogfile \"" + logPath +
                                        "\"\nlogsize 0.0002 3\n"));
  auto out = std::make_shared<Capture>();
  const int rc = runConsole(path, out,
                            [&](const base::Cancellation&, std::shared_ptr<const config::Config>,
                                std::shared_ptr<logging::Logger>) -> base::Status { return base::Ok(); });
  EXPECT_EQ(rc, 0);
  auto first = base::ReadFile(logPath + ".1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->find("[INFO] sources: 1, minsources=1,"), std::string::npos) << *first;
  auto current = base::ReadFile(logPath);
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_NE(current->find("[INFO]   server 127.0.0.120 iburst=false"), std::string::npos) << *current;
  // The size is given in units of 1048576 bytes: 0.0002 of that is 209.7, so the current file may
  // hold at most 209 whole bytes.
  EXPECT_LE(current->size(), 209u);
}

// The console logs on the clock it is given, the one the engine drives: a
// step of that clock moves the time of every later line.
TEST(Console, LogsOnTheClockTheEngineDrives) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "c.cfg");
  ASSERT_TRUE(base::WriteFile(path, "server 127.0.0.200\n"));
  // The manual clock beneath is never advanced, so the times are exact: start before the step, and
  // start plus 3 s after it.
  const base::Instant start = base::Instant::FromUnixNanos(1700000000 * base::Second);
  const clock::SimulatedAdjuster sim =
      clock::NewSimulatedAdjuster(std::make_shared<base::ManualClock>(start));
  // Expected stamps are built in local time like those in the log, so the test does not depend on
  // the time zone.
  const auto stamp = [](base::Instant t) { return base::FormatLogTimestamp(base::ToLocal(t)); };

  auto out = std::make_shared<Capture>();
  const int rc = runConsole(
      path, out,
      [&](const base::Cancellation&, std::shared_ptr<const config::Config>,
          std::shared_ptr<logging::Logger> log) -> base::Status {
        EXPECT_TRUE(sim.adjuster->Step(3 * base::Second));
        log->Infof("after the step");
        return base::Ok();
      },
      sim.clock);
  EXPECT_EQ(rc, 0);
  // Text() keeps the timestamps that Lines() leaves out.
  const std::string text = out->Text();
  EXPECT_EQ(text.rfind(stamp(start) + " [INFO] horolin 1-dev starting in console mode\n", 0), 0u)
      << text;
  EXPECT_NE(text.find(stamp(start + 3 * base::Second) + " [INFO] after the step\n"), std::string::npos)
      << text;
}

TEST(Console, LoadFailureEndsBeforeTheEngine) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "c.cfg");
  // 99 lies outside the allowed 3 to 17, so loading fails after the two opening lines and before
  // any summary.
  ASSERT_TRUE(base::WriteFile(path, "server 127.0.0.76\nmaxpoll 99\n"));
  auto out = std::make_shared<Capture>();
  bool ran = false;
  const int rc = runConsole(path, out,
                            [&](const base::Cancellation&, std::shared_ptr<const config::Config>,
                                std::shared_ptr<logging::Logger>) -> base::Status {
                              ran = true;
                              return base::Ok();
                            });
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(out->Lines(), "[INFO] horolin 1-dev starting in console mode\n[INFO] config: " + path +
                              "\n[ERROR] failed to load config: maxpoll must be between 3 and 17\n");
}

// One clock keeper: a second claim, here from the same process, is refused
// with the holder named, and console mode then ends before the engine; the
// claim goes with its keeper. The warnings of the configuration follow the
// summary of the one that runs.
TEST(Console, SecondClockKeeperIsRefused) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "c.cfg");
  ASSERT_TRUE(base::WriteFile(path, "server 127.0.0.77\nrtcsync maybe\n"));
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  auto out = std::make_shared<Capture>();
  auto log = logging::Logger::New(out, true);
  // Held by pointer so that the claim can be given up in the middle of the test.
  auto first = std::make_unique<ClockKeeper>(path);
  ASSERT_TRUE(first->Claim(*log));
  ASSERT_TRUE(first->Claim(*log));  // once held, held

  ClockKeeper second(path);
  bool ran = false;
  const auto run = [&](const base::Cancellation&, std::shared_ptr<const config::Config>,
                       std::shared_ptr<logging::Logger>) -> base::Status {
    ran = true;
    return base::Ok();
  };
  int rc = runConsole(path, out, run, base::SystemClock(), &second);
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(ran);
  const std::string lines = out->Lines();
  const std::string refused = "[ERROR] another horolin keeps this clock: process ";
  const std::size_t at = lines.find(refused);
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_NE(lines.find(" (" + *exe + "); not starting a second engine\n", at), std::string::npos) << lines;
  // No summary appears, so the claim comes before it.
  EXPECT_EQ(lines.find("sources: "), std::string::npos) << lines;

  // Destroying the holder frees the claim, and the keeper that was refused can then take it. It
  // stays alive to the end of the test, which is why the third keeper is refused further down.
  first.reset();
  out = std::make_shared<Capture>();
  rc = runConsole(path, out, run, base::SystemClock(), &second);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(out->Lines().find("ERROR"), std::string::npos) << out->Lines();

  // runEngine claims too (the service's way in), before it says anything.
  out = std::make_shared<Capture>();
  log = logging::Logger::New(out, true);
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded);
  // runEngine is the real one here, so it gets a simulated clock and not the machine's.
  const clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(std::make_shared<base::ManualClock>());
  ClockKeeper third(path);
  const base::Status st = runEngine(clock::SystemAdjuster{sim.adjuster, sim.clock}, base::Cancellation(),
                                    std::make_shared<const config::Config>(*loaded), log, &third);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("another horolin keeps this clock: process ", 0), 0u);
  // The refusal is only returned; logging it is left to the caller.
  EXPECT_EQ(out->Lines(), "");
}

TEST(Summary, WarningsFollowTheSummary) {
  auto loaded = config::Parse("server 127.0.0.78 keyfile k nts\nrtcsync maybe\nmakestep -1 3\n");
  ASSERT_TRUE(loaded);
  auto out = std::make_shared<Capture>();
  auto log = logging::Logger::New(out, true);
  printConfigSummary(*log, *loaded);
  logConfigWarnings(*log, *loaded);
  std::string want;
  for (const std::string& w : config::Warnings(*loaded)) want += "[WARN] " + w + "\n";
  // Fixes the count so that the comparison below can't pass on an empty list.
  ASSERT_EQ(config::Warnings(*loaded).size(), 3u);
  const std::string lines = out->Lines();
  // Guards the unsigned subtraction in the next check, which would wrap around if the output were
  // shorter than the warnings.
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(lines.substr(lines.size() - want.size()), want) << lines;
  EXPECT_EQ(lines.rfind("[INFO] sources: 1,", 0), 0u) << lines;
}

// The system's resumes and network changes reach the engine through the
// hub while runEngine runs it, and no longer once it has stopped.
TEST(Console, PowerEventsReachTheRunningEngine) {
  // No poll goes out: the engine's clock never moves.
  auto loaded = config::Parse("server 127.0.0.94\ncontrolpipe off\n");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto out = std::make_shared<Capture>();
  auto log = logging::Logger::New(out, true);
  const clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(std::make_shared<base::ManualClock>());
  auto hub = std::make_shared<power::Hub>();
  base::Cancellation cancel;
  std::thread engine([&] {
    // No keeper is passed, so this run makes no claim. The hub is passed as a bare pointer and has
    // to outlive the engine thread, which the join below ensures.
    EXPECT_TRUE(runEngine(clock::SystemAdjuster{sim.adjuster, sim.clock}, cancel,
                          std::make_shared<const config::Config>(*loaded), log, nullptr, hub.get()));
  });
  // Looks at the log every millisecond, up to 20000 times, so a missing line fails after 20 s or
  // somewhat more. Failures are only recorded, so that the cancel and the join are still reached.
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 20000 && out->Lines().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out->Lines().find(text) != std::string::npos;
  };
  // Events are posted only once the engine has logged its start, since the hub serves it only
  // while it runs.
  EXPECT_TRUE(waitFor("starting horolin engine")) << out->Lines();
  hub->Post(power::Event::Resumed, "the system resumed from sleep");
  EXPECT_TRUE(waitFor("[INFO] resume: the system resumed from sleep; dropping the samples from before, "
                      "polling every source\n"))
      << out->Lines();
  // Unlike the resume line, the line for a network change does not carry the text that was posted.
  hub->Post(power::Event::NetworkChanged, "an interface changed");
  EXPECT_TRUE(waitFor("[INFO] network change: polling every source\n")) << out->Lines();
  cancel.Cancel();
  engine.join();
  // Measured after the join, when the engine can write no more, so any growth would come from the
  // late event.
  const std::size_t before = out->Lines().size();
  hub->Post(power::Event::Resumed, "the system resumed from sleep");
  EXPECT_EQ(out->Lines().size(), before);
}

}  // namespace
}  // namespace horolin::cmd
