// The handler driven by a scripted dispatcher, with a recording event log,
// in virtual time.
#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/fulldisk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/io.h"
#include "internal/service/handler.h"
#include "tests/support/testdir.h"

namespace horolin::service {
namespace {

using base::Second;

// The scenarios compare these four statuses whole, so a wrong set of accepted controls fails a
// case just as a wrong state does. The two pending states and the stopped one accept nothing.
constexpr ServiceStatus kStarting{kStateStartPending, 0, 0, 0};
// No power event bit here: the scenarios leave svc.power unset, and a handler with a hub reports a
// different running status, which ResumesGoToThePowerHub checks.
constexpr ServiceStatus kRunning{kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0};
constexpr ServiceStatus kStopping{kStateStopPending, 0, 0, 0};
constexpr ServiceStatus kStopped{kStateStopped, 0, 0, 0};

// One Report call, kept by value. The defaulted equality compares type, id and message, which is
// what lets the tests compare whole vectors and search for an event with std::find.
struct Event {
  std::uint16_t type;
  std::uint32_t id;
  std::string message;
  friend bool operator==(const Event&, const Event&) = default;
};

// Shared by the test, the event log and the run function.
struct Record {
  // Held for every write to the fields below except engineReturned, because the handler and the
  // engine write from different threads.
  std::mutex mu;
  std::vector<Event> events;
  bool closed = false;
  // Sampled while the event log is being destroyed. It proves an order that no later check could:
  // the engine's signal had fired before the event source was closed.
  bool signalCancelledAtClose = false;
  bool engineStarted = false;
  // Atomic rather than guarded by mu, because the slow-stop script polls it while the engine is
  // still at work.
  std::atomic<bool> engineReturned{false};
  // A copy of the signal handed to the run function. The check at close relies on the copy showing
  // a cancel made through the original; until an engine starts it is a fresh signal that says
  // nothing.
  base::Cancellation engineSignal;
};

// The handler owns this object through a unique_ptr, while the test keeps the shared record. The
// events therefore stay readable after the handler has let its log go, and the destructor marks
// the moment of closing.
class RecordingLog final : public EventLog {
 public:
  explicit RecordingLog(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  ~RecordingLog() override {
    std::lock_guard lock(r_->mu);
    r_->closed = true;
    r_->signalCancelledAtClose = r_->engineSignal.Cancelled();
  }
  // Takes the lock because reports do not all come from one thread: trouble the engine tells its
  // logger also arrives here while the handler reports its own progress.
  void Report(std::uint16_t type, std::uint32_t id, const std::string& message) override {
    std::lock_guard lock(r_->mu);
    r_->events.push_back({type, id, message});
  }

 private:
  std::shared_ptr<Record> r_;
};

using StringWriter = test::CaptureWriter;

// Plays the Service Control Manager: takes every status as it comes (with
// the virtual time it came at) and sends requests carrying the last one.
class Dispatcher {
 public:
  // Starts two threads. The pump takes statuses, and the other stays inside Execute for the whole
  // service life. The status queue is unbuffered, so a handler that sends a status waits until the
  // pump takes it. The service is captured by reference and must outlive this object.
  Dispatcher(ntpService& svc, std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {
    pump_ = std::thread([this] {
      // Receive gives an empty optional once the queue is closed and drained, which ends the pump.
      while (auto st = statuses_.Receive()) {
        std::lock_guard lock(mu_);
        seen_.push_back(*st);
        // Pushed under the same lock as the status, so times_[i] belongs to seen_[i] and the two
        // vectors have equal length for any reader holding mu_.
        times_.push_back(clock_->Now());
        cv_.notify_all();
      }
    });
    exec_ = std::thread([this, &svc] {
      const ExitResult r = svc.Execute({}, requests_, statuses_);
      std::lock_guard lock(mu_);
      // The result is stored before done_ and under the same lock, so a waiter that sees done_
      // also sees the final result.
      result_ = r;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Joins the threads even when a failed ASSERT leaves the test early; destroying a std::thread
  // that is still joinable would end the whole test program.
  ~Dispatcher() { Finish(); }

  // Waits for Execute to return and for the last status to be recorded.
  void Finish() {
    // Makes a second call harmless: several tests call this themselves and the destructor then
    // calls it again.
    if (!exec_.joinable()) return;
    requests_.Close();
    // The order matters. Execute may still be sending its last status, and a send on a closed
    // queue fails, so statuses_ is closed after this join. Joining the pump last makes sure that a
    // status already taken from the queue has also been recorded.
    exec_.join();
    statuses_.Close();
    pump_.join();
  }

  // Waits (with a generous real-time guard against a hang) for n statuses.
  bool WaitStatuses(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate asks for at least n, so a status that arrives before the call, or several at
    // once, is not missed. The result is false once 20 s of real time have passed, however the
    // virtual clock stands.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
  }
  // True means Execute has returned, not that the pump has recorded the last status. Call Finish
  // before comparing Seen with a full list.
  bool WaitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; });
  }
  // Sends one request and blocks until the handler takes it, so consecutive calls arrive in the
  // order they were made.
  void Control(std::uint32_t cmd, std::uint32_t eventType = 0) {
    ControlRequest req;
    req.Cmd = cmd;
    req.EventType = eventType;
    {
      // This lock ends before the send. Were it held, the pump could not record statuses, a
      // handler waiting to send the next one would never reach the request queue, and both sides
      // would hang.
      std::lock_guard lock(mu_);
      // Before the first status has been recorded, the request keeps its default CurrentStatus.
      if (!seen_.empty()) req.CurrentStatus = seen_.back();
    }
    requests_.Send(req);
  }
  // Returns a copy taken under the lock, so the caller can walk through it while the pump goes on
  // adding statuses.
  std::vector<ServiceStatus> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<base::Instant> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Holds the default value until Execute has returned, so wait for that first.
  ExitResult Result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::shared_ptr<base::ManualClock> clock_;
  Queue<ControlRequest> requests_;
  Queue<ServiceStatus> statuses_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Statuses in order of arrival, guarded by mu_ together with times_, result_ and done_.
  std::vector<ServiceStatus> seen_;
  std::vector<base::Instant> times_;
  ExitResult result_{};
  bool done_ = false;
  std::thread pump_;
  std::thread exec_;
};

// How the run function ends. UntilCancelled and Slow30s wait for the signal, so their scenarios
// must send a control; Fails and ReturnsAtOnce end by themselves and need none.
enum class Engine { UntilCancelled, Fails, ReturnsAtOnce, Slow30s };
// What the test sends once the service is running. None suits the cases that end without a
// control, either because loading fails or because the engine returns.
enum class Script { None, Stop, Shutdown, InterrogateThenStop, UnknownThenStop, SlowStop };

// One row of the table: the first five fields set the stage, the rest say what must come out.
struct Scenario {
  const char* name;
  const char* config;  // nullptr: no configuration file
  bool eventSource;
  Engine engine;
  Script script;
  // The complete sequence, compared exactly. A length of two also tells the test that the
  // configuration was meant to fail to load.
  std::vector<ServiceStatus> statuses;
  // All the events in order; an additional one fails the case, unlike an additional line in the
  // log file.
  std::vector<Event> events;  // a trailing "*" in a message matches any rest
  ExitResult exit;
  // Parts of lines that must appear in this order. Other text may stand before, between and after
  // them.
  std::vector<std::string> logLines;  // expected in the log file
  // The temporary folder's path is unknown when the table is written, so the test adds the logfile
  // directive itself when this is set. Being last with a default, it can be left out of a row.
  bool ownLogFile = false;            // config names "custom.log" in the temp dir
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

class ExecuteTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ExecuteTest, Scenario) {
  const Scenario& sc = GetParam();
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  const std::string defaultLog = base::JoinPath(dir.path(), "horolin.log");
  const std::string customLog = base::JoinPath(dir.path(), "custom.log");
  if (sc.config != nullptr) {
    std::string text = sc.config;
    if (sc.ownLogFile) text += "logfile " + customLog + "\n";
    ASSERT_TRUE(base::WriteFile(cfgPath, text));
  }

  auto clock = std::make_shared<base::ManualClock>();
  auto rec = std::make_shared<Record>();
  // Receives what the logger writes before it moves to a file. It must stay empty in all the
  // scenarios, which shows that no line was written before the move.
  auto out = std::make_shared<StringWriter>();
  ntpService svc;
  svc.configPath = cfgPath;
  svc.log = logging::Logger::New(out, true, clock);
  svc.clock = clock;
  if (sc.eventSource) {
    svc.openEventLog = [rec](const std::string& source) -> std::unique_ptr<EventLog> {
      EXPECT_EQ(source, "horolin");
      return std::make_unique<RecordingLog>(rec);
    };
  } else {
    // A null event log stands for a source that cannot be opened; the service has to run through
    // its states all the same, with no events recorded.
    svc.openEventLog = [](const std::string&) { return std::unique_ptr<EventLog>(); };
  }
  const Engine engine = sc.engine;
  // Captures by value because the engine may still be running after the handler has given up on
  // it; the shared pointers keep the record and the clock alive for it.
  svc.run = [rec, clock, engine](const base::Cancellation& cancel,
                                 std::shared_ptr<const config::Config>,
                                 std::shared_ptr<logging::Logger> log) -> base::Status {
    {
      // The scope ends before the switch. Waiting for the cancel with this lock held would block
      // the handler's next Report, and with it the stop that the engine is waiting for.
      std::lock_guard lock(rec->mu);
      rec->engineStarted = true;
      rec->engineSignal = cancel;
    }
    base::Status result = base::Ok();
    switch (engine) {
      case Engine::UntilCancelled:
        cancel.Wait();
        log->Infof("engine stopped");
        break;
      case Engine::Fails:
        result = base::Error("no adjuster");
        break;
      case Engine::ReturnsAtOnce:
        break;
      case Engine::Slow30s:
        cancel.Wait();
        // Begins after the cancel, so the engine needs 30 s of virtual time to stop while the
        // handler waits 10 s. The test moves the clock by 10 s and then by 20 s to let both run
        // out.
        clock->Sleep(30 * Second, nullptr);
        log->Infof("engine stopped");
        break;
    }
    // Set after the last log line, so once a poller sees true the engine has nothing left to
    // write.
    rec->engineReturned = true;
    return result;
  };

  {
    Dispatcher d(svc, clock);
    switch (sc.script) {
      case Script::None:
        break;
      case Script::Stop:
      case Script::Shutdown:
        // The second status is the running one. Sent any sooner, the request could carry the
        // starting status as its current one.
        ASSERT_TRUE(d.WaitStatuses(2));
        d.Control(sc.script == Script::Stop ? kControlStop : kControlShutdown);
        break;
      case Script::InterrogateThenStop:
        ASSERT_TRUE(d.WaitStatuses(2));
        d.Control(kControlInterrogate);
        // The interrogate is answered by a third status that repeats running; waiting for it keeps
        // the answer apart from the stop that follows.
        ASSERT_TRUE(d.WaitStatuses(3));
        d.Control(kControlStop);
        break;
      case Script::UnknownThenStop:
        ASSERT_TRUE(d.WaitStatuses(2));
        // An unknown control brings no status, so there is nothing to wait for. The stop is queued
        // behind it and proves that the handler went on taking requests.
        d.Control(128);  // a user-defined code
        d.Control(kControlStop);
        break;
      case Script::SlowStop: {
        ASSERT_TRUE(d.WaitStatuses(2));
        d.Control(kControlStop);
        // The third status is stopping, the point from which the handler's wait is measured.
        ASSERT_TRUE(d.WaitStatuses(3));
        // The engine sleeps its 30 s and the handler its 10 s wait.
        for (int i = 0; i < 20000 && clock->Sleepers() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Both sleepers must be registered before time moves: one that began later would count its
        // full wait from the advanced time and spoil the sums below. The loop above polls for
        // roughly 20 s of real time at the least before giving up.
        ASSERT_EQ(clock->Sleepers(), 2);
        // Stops one tick short of the handler's deadline, when a fourth status would be too early.
        clock->Advance(10 * Second - 1);
        // Real time, to let a status sent too early reach the pump before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(d.Seen().size(), 3u) << "stopped reported before the 10 s were up";
        // The last tick completes the 10 s, and now the handler has to report stopped by itself.
        clock->Advance(1);
        ASSERT_TRUE(d.WaitStatuses(4));
        // At this moment the engine has slept 10 of its 30 s, so a true value would mean that
        // stopped came after the engine's end.
        EXPECT_FALSE(rec->engineReturned) << "the handler waited for the engine";
        const auto times = d.Times();
        ASSERT_EQ(times.size(), 4u);
        // Exact equality is possible because the clock moves only when the test advances it, and
        // it is not advanced between the deadline and the fourth status.
        EXPECT_EQ(times[3] - times[2], 10 * Second);
        // The late result fits its queue: the engine ends without a reader.
        clock->Advance(20 * Second);
        // The 20 s just added complete the engine's 30. Its thread still needs real time to wake
        // and finish, hence the polling.
        for (int i = 0; i < 20000 && !rec->engineReturned; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(rec->engineReturned);
        break;
      }
    }
    ASSERT_TRUE(d.WaitDone());
    // Joins the pump, so the final stopped status is in Seen before the comparison below.
    d.Finish();
    EXPECT_EQ(d.Result(), sc.exit);
    EXPECT_EQ(d.Seen(), sc.statuses);
  }

  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->events.size(), sc.events.size());
  for (std::size_t i = 0; i < sc.events.size(); ++i) {
    const Event& want = sc.events[i];
    const Event& got = rec->events[i];
    EXPECT_EQ(got.type, want.type) << i;
    EXPECT_EQ(got.id, want.id) << i;
    // A trailing star turns the comparison into a prefix test. For "config load failed: *" the
    // star is cut off, and rfind with position 0 can match at the very start or not at all, so a
    // result of 0 means the message begins that way.
    if (!want.message.empty() && want.message.back() == '*') {
      EXPECT_EQ(got.message.rfind(want.message.substr(0, want.message.size() - 1), 0), 0u)
          << got.message;
    } else {
      EXPECT_EQ(got.message, want.message);
    }
  }
  if (sc.eventSource) {
    EXPECT_TRUE(rec->closed);
    // Without an engine the recorded signal is a default one, and whether it was cancelled says
    // nothing.
    if (rec->engineStarted) {
      EXPECT_TRUE(rec->signalCancelledAtClose);
    }
  }

  // Starting followed directly by stopped is the mark of a failed load. An engine that fails still
  // reaches running first and so has three statuses.
  const bool loadFails = sc.statuses.size() == 2;
  if (loadFails) {
    EXPECT_FALSE(rec->engineStarted);
    EXPECT_FALSE(base::FileExists(defaultLog));
    EXPECT_EQ(out->Text(), "") << "nothing is logged when the configuration fails";
    return;
  }
  const std::string logPath = sc.ownLogFile ? customLog : defaultLog;
  if (sc.ownLogFile) {
    EXPECT_FALSE(base::FileExists(defaultLog));
  }
  auto logText = base::ReadFile(logPath);
  ASSERT_TRUE(logText) << logText.error().Message();
  EXPECT_EQ(out->Text(), "") << "every line goes to the file";
  std::size_t pos = 0;
  for (const std::string& line : sc.logLines) {
    // Each search starts where the last match ended, so a line that stands too early counts as
    // missing. After a miss pos stays put, and the remaining lines are still checked.
    const std::size_t at = logText->find(line, pos);
    EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << *logText;
    if (at != std::string::npos) pos = at + line.size();
  }
}

// Ends in a newline so that tests can append further directives directly.
const char* kConfig = "server 127.0.0.1 iburst\n";
const Event kStartingEvent{kEventInformation, 1, "horolin service starting"};
const Event kRunningEvent{kEventInformation, 1, "horolin service running"};
const Event kStoppingEvent{kEventInformation, 1, "horolin service stopping"};
// Stops before the path, which differs with each temporary folder; the log is searched for parts
// of lines, so this is enough.
const std::string kStartLine = "[INFO] horolin service starting, config=";

// A requested stop passes through stopping and exits with {false, 0}. An engine that ends by
// itself goes from running straight to stopped, with {false, 0} after a clean return and {true, 1}
// after an error. A failed load never reaches running and also gives {true, 1}.
INSTANTIATE_TEST_SUITE_P(
    Handler, ExecuteTest,
    ::testing::Values(
        Scenario{"StartRunStop", kConfig, true, Engine::UntilCancelled, Script::Stop,
                 {kStarting, kRunning, kStopping, kStopped},
                 {kStartingEvent, kRunningEvent, kStoppingEvent},
                 {false, 0},
                 {kStartLine, "[INFO] service stop requested", "[INFO] engine stopped"}},
        Scenario{"ShutdownLikeStop", kConfig, true, Engine::UntilCancelled, Script::Shutdown,
                 {kStarting, kRunning, kStopping, kStopped},
                 {kStartingEvent, kRunningEvent, kStoppingEvent},
                 {false, 0},
                 {kStartLine, "[INFO] service stop requested", "[INFO] engine stopped"}},
        Scenario{"InterrogateReReports", kConfig, true, Engine::UntilCancelled,
                 Script::InterrogateThenStop,
                 {kStarting, kRunning, kRunning, kStopping, kStopped},
                 {kStartingEvent, kRunningEvent, kStoppingEvent},
                 {false, 0},
                 {kStartLine}},
        Scenario{"UnknownControlIgnored", kConfig, true, Engine::UntilCancelled,
                 Script::UnknownThenStop,
                 {kStarting, kRunning, kStopping, kStopped},
                 {kStartingEvent, kRunningEvent, kStoppingEvent},
                 {false, 0},
                 {kStartLine, "[INFO] service stop requested"}},
        Scenario{"MissingConfig", nullptr, true, Engine::UntilCancelled, Script::None,
                 {kStarting, kStopped},
                 {kStartingEvent, {kEventError, 2, "config load failed: *"}},
                 {true, 1},
                 {}},
        Scenario{"InvalidConfig", "bogus directive\n", true, Engine::UntilCancelled, Script::None,
                 {kStarting, kStopped},
                 {kStartingEvent, {kEventError, 2, "config load failed: line 1: *"}},
                 {true, 1},
                 {}},
        Scenario{"EngineError", kConfig, true, Engine::Fails, Script::None,
                 {kStarting, kRunning, kStopped},
                 {kStartingEvent, kRunningEvent, {kEventError, 3, "engine error: no adjuster"}},
                 {true, 1},
                 {kStartLine, "[ERROR] engine exited with error: no adjuster"}},
        Scenario{"EngineReturnsOnItsOwn", kConfig, true, Engine::ReturnsAtOnce, Script::None,
                 {kStarting, kRunning, kStopped},
                 {kStartingEvent, kRunningEvent},
                 {false, 0},
                 {kStartLine, "[INFO] engine exited"}},
        Scenario{"EngineSlowToStop", kConfig, true, Engine::Slow30s, Script::SlowStop,
                 {kStarting, kRunning, kStopping, kStopped},
                 {kStartingEvent, kRunningEvent, kStoppingEvent},
                 {false, 0},
                 {kStartLine, "[INFO] service stop requested"}},
        Scenario{"NoEventSource", kConfig, false, Engine::UntilCancelled, Script::Stop,
                 {kStarting, kRunning, kStopping, kStopped},
                 {},
                 {false, 0},
                 {kStartLine, "[INFO] engine stopped"}},
        Scenario{"ConfiguredLogFile", kConfig, true, Engine::UntilCancelled, Script::Stop,
                 {kStarting, kRunning, kStopping, kStopped},
                 {kStartingEvent, kRunningEvent, kStoppingEvent},
                 {false, 0},
                 {kStartLine, "[INFO] engine stopped"},
                 true}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

// The service's log file honours logsize like the console's.
TEST(Handler, ServiceLogIsRotated) {
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  const std::string logPath = base::JoinPath(dir.path(), "horolin.log");
  // 0.0001 MB is 104 bytes: room for one line of 95 bytes and not for two.
  ASSERT_TRUE(base::WriteFile(cfgPath, std::string(kConfig) + "logsize 0.0001 2\n"));
  auto clock = std::make_shared<base::ManualClock>();
  ntpService svc;
  svc.configPath = cfgPath;
  svc.log = logging::Logger::New(std::make_shared<StringWriter>(), true, clock);
  svc.clock = clock;
  svc.run = [](const base::Cancellation&, std::shared_ptr<const config::Config>,
               std::shared_ptr<logging::Logger> log) -> base::Status {
    // The 49 dots bring a line to the 95 bytes reckoned above, so every one of the five needs a
    // log file of its own.
    for (int i = 0; i < 5; ++i) log->Infof("engine line %d %s", i, std::string(49, '.').c_str());
    return base::Ok();
  };
  {
    Dispatcher d(svc, clock);
    ASSERT_TRUE(d.WaitDone());
  }
  auto last = base::ReadFile(logPath);
  auto older = base::ReadFile(logPath + ".2");
  ASSERT_TRUE(last && older);
  EXPECT_NE(last->find("[INFO] engine exited\n"), std::string::npos) << *last;
  EXPECT_NE(older->find("[INFO] engine line 3 "), std::string::npos) << *older;
  EXPECT_FALSE(base::FileExists(logPath + ".3"));
}

// A writable folder is refused at start: the event and the exit code say
// why, no engine runs and no log file is written; paths whose security the
// system does not keep are told in one WARN and the service runs.
TEST(Handler, UnsafePermissionsRefuseTheStart) {
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  ASSERT_TRUE(base::WriteFile(cfgPath, kConfig));
  auto clock = std::make_shared<base::ManualClock>();
  auto rec = std::make_shared<Record>();
  bool ran = false;
  // The permission check below reads this by reference. While it holds text the check refuses with
  // that text; once cleared, the same check passes and lists two paths as unchecked.
  std::string refusal = "folder C:\\horolin can be written by Authenticated Users (S-1-5-11)";
  ntpService svc;
  svc.configPath = cfgPath;
  auto out = std::make_shared<StringWriter>();
  svc.log = logging::Logger::New(out, true, clock);
  svc.clock = clock;
  svc.openEventLog = [rec](const std::string&) -> std::unique_ptr<EventLog> {
    return std::make_unique<RecordingLog>(rec);
  };
  svc.checkPermissions = [&](const config::Config&) -> base::Result<std::vector<std::string>> {
    if (!refusal.empty()) return base::Error(refusal);
    return std::vector<std::string>{"C:\\horolin", "C:\\horolin\\horolin.exe"};
  };
  svc.run = [&](const base::Cancellation&, std::shared_ptr<const config::Config>,
                std::shared_ptr<logging::Logger>) -> base::Status {
    ran = true;
    return base::Ok();
  };
  {
    Dispatcher d(svc, clock);
    ASSERT_TRUE(d.WaitDone());
    d.Finish();
    // The exit carries a code of its own with the flag set, unlike the {true, 1} of a
    // configuration that cannot be loaded.
    EXPECT_EQ(d.Result(), (ExitResult{true, kExitUnsafePermissions}));
    EXPECT_EQ(d.Seen(), (std::vector<ServiceStatus>{{kStateStartPending, 0, 0, 0}, {kStateStopped, 0, 0, 0}}));
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(base::FileExists(base::JoinPath(dir.path(), "horolin.log")));
  {
    // Compared before the second life, which adds its events to the same record.
    std::lock_guard lock(rec->mu);
    const std::vector<Event> want = {{kEventInformation, 1, "horolin service starting"},
                                     {kEventError, kEventUnsafePermissions, "unsafe permissions: " + refusal}};
    EXPECT_EQ(rec->events, want);
  }

  // From here the same service object runs again. It gets a new Dispatcher because the first one's
  // queues are closed for good.
  refusal.clear();
  {
    Dispatcher d(svc, clock);
    ASSERT_TRUE(d.WaitDone());
  }
  EXPECT_TRUE(ran);
  auto log = base::ReadFile(base::JoinPath(dir.path(), "horolin.log"));
  ASSERT_TRUE(log);
  // Both paths appear in one line, joined by a comma, rather than in one warning apiece.
  EXPECT_NE(log->find("[WARN] the system keeps no security information for C:\\horolin, "
                      "C:\\horolin\\horolin.exe; their permissions were not checked\n"),
            std::string::npos)
      << *log;
}

#ifndef _WIN32
// A log file that takes no lines (a full disk) is told once in the event
// log; once the handler has returned, its closed event source is left alone.
TEST(Handler, LogFileThatCannotBeWrittenIsToldInTheEventLog) {
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  const std::string logPath = base::JoinPath(dir.path(), "horolin.log");
  ASSERT_TRUE(base::WriteFile(cfgPath, std::string(kConfig) + "logfile " + logPath + "\n"));
  auto clock = std::make_shared<base::ManualClock>();
  auto rec = std::make_shared<Record>();
  // The logger's own complaints are kept apart from its lines, so the test can count how often a
  // failure was told.
  auto errors = std::make_shared<StringWriter>();
  ntpService svc;
  svc.configPath = cfgPath;
  svc.log = logging::Logger::New(std::make_shared<StringWriter>(), true, clock);
  svc.log->SetErrorStream(errors);
  svc.clock = clock;
  svc.openEventLog = [rec](const std::string&) -> std::unique_ptr<EventLog> {
    return std::make_unique<RecordingLog>(rec);
  };
  svc.run = [](const base::Cancellation&, std::shared_ptr<const config::Config>,
               std::shared_ptr<logging::Logger> log) -> base::Status {
    // Three more lines that cannot be written; none of them may repeat the warning.
    for (int i = 0; i < 3; ++i) log->Infof("engine line %d", i);
    return base::Ok();
  };
  {
    // A full disk from the start: not even the first line fits.
    test::FullDisk full;
    // Declared after the full disk and so destroyed before it: both threads are joined while
    // writes still fail.
    Dispatcher d(svc, clock);
    ASSERT_TRUE(d.WaitDone());
  }
  // A file that fails later is no business of the closed event source.
  struct Failing final : base::Writer {
    bool Write(std::string_view) override { return false; }
  };
  svc.log->UseFile("later.log", std::make_shared<Failing>());
  svc.log->Infof("after the handler");
  // The second failure does reach the error stream, so the logger noticed it. That the event list
  // below lacks it shows the link to the event log was cut when the handler returned.
  EXPECT_EQ(errors->Count("cannot write log file later.log"), 1);
  const std::string message =
      "cannot write log file " + logPath + "; lines are lost until it can be written again";
  std::lock_guard lock(rec->mu);
  EXPECT_TRUE(rec->closed);
  // The warning stands between starting and running because the first log line already fails,
  // before the service reports that it runs.
  const std::vector<Event> want = {{kEventInformation, 1, "horolin service starting"},
                                   {kEventWarning, 4, message},
                                   {kEventInformation, 1, "horolin service running"}};
  EXPECT_EQ(rec->events, want);
  EXPECT_EQ(errors->Count(message), 1);
}
#endif

// One service life over the configuration text, with an event source and
// the engine run given; what the event source recorded and the logger
// wrote until the log moved.
struct OneLife {
  // Shared with the event log made for this life, so the record stays readable after that log has
  // been destroyed.
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  ntpService svc;
};
// A failed ASSERT in here returns from this helper and not from the test that called it, which
// then carries on with its own checks.
void live(OneLife& l, const test::TempDir& dir, const std::string& config, RunFunc run) {
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  ASSERT_TRUE(base::WriteFile(cfgPath, config));
  auto clock = std::make_shared<base::ManualClock>();
  l.svc.configPath = cfgPath;
  l.svc.log = logging::Logger::New(l.out, true, clock);
  l.svc.clock = clock;
  l.svc.openEventLog = [rec = l.rec](const std::string&) -> std::unique_ptr<EventLog> {
    return std::make_unique<RecordingLog>(rec);
  };
  l.svc.run = std::move(run);
  // Destroyed on the way out, which joins both threads, so callers look at a service life that is
  // over.
  Dispatcher d(l.svc, clock);
  ASSERT_TRUE(d.WaitDone());
}

// A log file that cannot be opened at all leaves the service's lines on an
// output nobody reads: the event log names the file and the error, and the
// engine's own files that fail are told there too.
TEST(Handler, LogFileThatCannotBeOpenedIsToldInTheEventLog) {
  test::TempDir dir;
  const std::string logPath = base::JoinPath(dir.path(), "logdir");  // a folder, not a file
  // With a folder already standing at the log path, opening it as a file has to fail.
  ASSERT_TRUE(base::MkdirAll(logPath));
  OneLife l;
  live(l, dir, std::string(kConfig) + "logfile " + logPath + "\n",
       [](const base::Cancellation&, std::shared_ptr<const config::Config>,
          std::shared_ptr<logging::Logger> log) -> base::Status {
         // The flag says whether there is trouble: true becomes a warning, false an information
         // event, both under kEventLogFile.
         log->FileTrouble(true, "write statusfile: no room");
         log->FileTrouble(false, "statusfile s.json written again");
         return base::Ok();
       });
  std::lock_guard lock(l.rec->mu);
  const std::vector<Event>& events = l.rec->events;
  // Starting, the failed open, running and the engine's two notices.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].type, kEventWarning);
  EXPECT_EQ(events[1].id, kEventLogFile);
  EXPECT_EQ(events[1].message.rfind("could not open logfile " + logPath + ": ", 0), 0u) << events[1].message;
  // The text after the prefix comes from the system and varies, so the test asks only that some is
  // there.
  EXPECT_GT(events[1].message.size(), ("could not open logfile " + logPath + ": ").size());
  EXPECT_TRUE(l.out->Contains("[WARN] " + events[1].message + "\n")) << l.out->Text();
  const std::vector<Event> engineFiles = {{kEventWarning, kEventLogFile, "write statusfile: no room"},
                                          {kEventInformation, kEventLogFile,
                                           "statusfile s.json written again"}};
  // The engine runs beside the handler's "running" event: only their own
  // order is fixed.
  std::vector<Event> rest(events.begin() + 2, events.end());
  // The first two events come before the engine starts and have fixed places. Running may fall
  // before, between or after the engine's two, so it is found and taken out, and what remains must
  // be in order.
  const auto running = std::find(rest.begin(), rest.end(), Event{kEventInformation, 1, "horolin service running"});
  ASSERT_NE(running, rest.end());
  rest.erase(running);
  EXPECT_EQ(rest, engineFiles);
  EXPECT_TRUE(l.out->Contains("[WARN] write statusfile: no room\n")) << l.out->Text();
  EXPECT_TRUE(l.out->Contains("[INFO] statusfile s.json written again\n")) << l.out->Text();
}

// The clock's health notices become events of their own IDs.
TEST(Handler, HealthNoticesAreEvents) {
  test::TempDir dir;
  OneLife l;
  live(l, dir, kConfig,
       [](const base::Cancellation&, std::shared_ptr<const config::Config>,
          std::shared_ptr<logging::Logger> log) -> base::Status {
         log->Tell(logging::Notice::NotSynchronised, "not synchronised for 10m0s: no clock update yet");
         log->Tell(logging::Notice::SourceUnreachable, "source a unreachable for 1h0m0s");
         log->Tell(logging::Notice::SynchronisedAgain, "synchronised again after 1h0m0s");
         return base::Ok();
       });
  // A notice after the handler returned goes to no closed event source.
  l.svc.log->Tell(logging::Notice::NotSynchronised, "later");
  std::lock_guard lock(l.rec->mu);
  std::vector<Event> health;
  for (const Event& e : l.rec->events) {
    // Starting and running carry id 1; dropping them leaves the health notices, whatever place the
    // running event took among them.
    if (e.id != 1) health.push_back(e);
  }
  // Three entries and no fourth: the notice told after the service had ended must not show up.
  // Being synchronised again is information, while the other two are warnings.
  const std::vector<Event> want = {
      {kEventWarning, 10, "not synchronised for 10m0s: no clock update yet"},
      {kEventWarning, 11, "source a unreachable for 1h0m0s"},
      {kEventInformation, 12, "synchronised again after 1h0m0s"}};
  EXPECT_EQ(health, want);
}

// Pins the hand-over that the Dispatcher relies on: Send returns once somebody has taken the
// value, not when it is queued.
TEST(Queue, UnbufferedSendWaitsForTheReceiver) {
  Queue<int> q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(7));
    sent = true;
  });
  // Gives the sender time to reach Send; without the pause the next check could pass before the
  // thread had even started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "nobody has taken the value yet";
  EXPECT_EQ(q.Receive(), 7);
  // Receive can return before the sender has stored its flag, so the join has to come before the
  // final check.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Queue, CloseReleasesSendersAndReceivers) {
  Queue<int> q;
  // The value is never taken, so closing must wake this sender with false and drop the 1; the
  // Receive after the join confirms that it is gone.
  std::thread sender([&] { EXPECT_FALSE(q.Send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  sender.join();
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_FALSE(q.Send(2));

  // With a capacity of one, a value accepted before the close is still delivered, and the empty
  // result comes after it.
  Queue<int> buffered(1);
  EXPECT_TRUE(buffered.Send(3));  // room for one: returns at once
  buffered.Close();
  EXPECT_EQ(buffered.Receive(), 3) << "what was buffered is drained";
  EXPECT_EQ(buffered.Receive(), std::nullopt);
}

TEST(Queue, ReceiveEndsWhenTheSignalFires) {
  Queue<int> q;
  base::Cancellation stop;
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.Cancel();
  });
  // The queue stays open here: the signal alone ends the wait, with the same empty result that a
  // close gives.
  EXPECT_EQ(q.Receive(&stop), std::nullopt);
  firer.join();
  EXPECT_EQ(q.Receive(&stop), std::nullopt) << "already fired";
}

// With a hub the running service accepts power events, and the resumes
// among them go to the hub for the engine; the rest are left alone.
TEST(Execute, ResumesGoToThePowerHub) {
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  ASSERT_TRUE(base::WriteFile(cfgPath, "server 127.0.0.1\n"));
  auto clock = std::make_shared<base::ManualClock>();
  ntpService svc;
  svc.configPath = cfgPath;
  svc.log = logging::Logger::New(std::make_shared<StringWriter>(), true, clock);
  svc.clock = clock;
  // Giving the service a hub is what adds the power event bit to its running status.
  svc.power = std::make_shared<power::Hub>(clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> resumes;
  svc.power->Subscribe([&](power::Event e, const std::string& how) {
    // The callback does not run on the test's thread, so the list is guarded and the waiter is
    // woken from here.
    std::lock_guard lock(mu);
    if (e == power::Event::Resumed) resumes.push_back(how);
    cv.notify_all();
  });
  svc.run = [](const base::Cancellation& cancel, std::shared_ptr<const config::Config>,
               std::shared_ptr<logging::Logger>) -> base::Status {
    cancel.Wait();
    return base::Ok();
  };
  // Declared after mu, cv and resumes, so its threads are joined before the things the subscriber
  // uses are destroyed.
  Dispatcher d(svc, clock);
  ASSERT_TRUE(d.WaitStatuses(2));
  EXPECT_EQ(d.Seen()[1], (ServiceStatus{kStateRunning, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent, 0, 0}));
  d.Control(kControlPowerEvent, 4);  // PBT_APMSUSPEND
  d.Control(kControlPowerEvent, power::kResumeAutomatic);
  d.Control(kControlPowerEvent, power::kResumeSuspend);
  {
    std::unique_lock lock(mu);
    // The suspend was sent before both resumes, so had it been passed on as a resume it would
    // stand first in the list and the comparison would fail.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return resumes.size() >= 2; }));
    EXPECT_EQ(resumes, (std::vector<std::string>{"the system resumed from sleep",
                                                 "the system resumed from sleep for its user"}));
  }
  d.Control(kControlStop);
  ASSERT_TRUE(d.WaitDone());
  EXPECT_EQ(d.Result(), (ExitResult{false, 0}));
}

}  // namespace
}  // namespace horolin::service
