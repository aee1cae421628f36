// Installation and removal over a fake manager that records every call and
// fails where a case asks it to.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/base/io.h"
#include "internal/service/handler.h"
#include "internal/service/install.h"
#include "internal/service/service.h"

namespace horolin::service {
namespace {

// An argument as it is meant, and the text that should stand for it on a command line.
struct QuoteCase {
  const char* in;
  const char* want;
};

TEST(QuoteArg, WindowsConvention) {
  // Quotes enclose an argument that is empty or holds a blank or tab; an inner quote is escaped
  // either way. Backslashes matter only in front of a quote: in a\"b the one backslash becomes two
  // and the quote gains its own, which makes three in a row.
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"-config", "-config"},
      {"C:\\horolin\\horolin.cfg", "C:\\horolin\\horolin.cfg"},  // lone backslashes stay
      {"C:\\Program Files\\horolin\\horolin.exe", "\"C:\\Program Files\\horolin\\horolin.exe\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},               // backslash before a quote doubled
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},  // trailing backslash doubled inside quotes
      {"C:\\My Dir\\\\", "\"C:\\My Dir\\\\\\\\\""},
      {"C:\\dir\\", "C:\\dir\\"},  // not enclosed: trailing backslash unchanged
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
}

// Reading a command line back gives every part QuoteArg was given, and
// the configuration of a service's command line however it was written.
TEST(SplitCommandLine, UndoesQuoteArg) {
  const QuoteCase cases[] = {
      {"", "\"\""}, {"plain", "plain"}, {"C:\\Program Files\\x.cfg", ""}, {"tab\there", ""},
      {"say \"hi\"", ""}, {"a\\\"b", ""}, {"C:\\My Dir\\", ""}, {"C:\\My Dir\\\\", ""}, {"C:\\dir\\", ""},
  };
  for (const QuoteCase& c : cases) {
    const std::string line = "\"C:\\Program Files\\horolin\\horolin.exe\" " + QuoteArg(c.in) + " last";
    EXPECT_EQ(SplitCommandLine(line),
              (std::vector<std::string>{"C:\\Program Files\\horolin\\horolin.exe", c.in, "last"}))
        << line;
  }
  const std::string exe = "\"C:\\Program Files\\horolin\\horolin.exe\"";
  // A round trip: the path with a blank is quoted by one function and must come back bare from the
  // other.
  EXPECT_EQ(ConfigOfCommandLine(ServiceCommandLine("C:\\Program Files\\horolin\\horolin.exe",
                                                   "D:\\time\\my horolin.cfg")),
            "D:\\time\\my horolin.cfg");
  // One dash or two, a value after an equals sign or after blanks, and options that follow are all
  // understood.
  EXPECT_EQ(ConfigOfCommandLine(exe + " --config=D:\\h.cfg"), "D:\\h.cfg");
  EXPECT_EQ(ConfigOfCommandLine(exe + "  -config   D:\\h.cfg  -console"), "D:\\h.cfg");
  // A missing option and an option without a value both give an empty string, not an error; a
  // caller can then fall back to a path of its own.
  EXPECT_EQ(ConfigOfCommandLine(exe), "");
  EXPECT_EQ(ConfigOfCommandLine(exe + " -config"), "");
}

// The option name is written as it is and the two paths are quoted one by one. Quoting the whole
// would make a single argument of it.
TEST(ServiceCommandLine, QuotesEachPathAndLeavesConfigBare) {
  EXPECT_EQ(ServiceCommandLine("C:\\Program Files\\horolin\\horolin.exe",
                               "C:\\Program Files\\horolin\\horolin.cfg"),
            "\"C:\\Program Files\\horolin\\horolin.exe\" -config "
            "\"C:\\Program Files\\horolin\\horolin.cfg\"");
  EXPECT_EQ(ServiceCommandLine("C:\\horolin\\horolin.exe", "C:\\horolin\\horolin.cfg"),
            "C:\\horolin\\horolin.exe -config C:\\horolin\\horolin.cfg");
}

// What the fake manager knows and what it was asked.
struct World {
  // The flags make one call fail each, save reconfigureFails and recoveryFails, which cover two.
  // The fakes share this one object by reference, so a test can set a flag between two installs
  // and read the results after every handle is gone.
  bool connectFails = false;
  bool createFails = false;
  bool reconfigureFails = false;
  bool describeFails = false;
  bool stopFails = false;
  bool deleteFails = false;
  bool queryFails = false;
  bool exeFails = false;
  // Compared with the running count of queries: a value of 5 gives four pending answers and then
  // stopped.
  int stopsAfterQueries = -1;  // -1: never stops
  bool installed = false;
  bool eventSource = false;
  std::string commandLine, displayName, description;
  std::optional<Recovery> recovery;  // none set
  // Fails the query with kInvalid and the setting with kDenied.
  bool recoveryFails = false;
  // State queries are counted here and left out of calls, so the call list stays the same however
  // long a stop takes.
  int queries = 0;
  // Raised by the constructors and lowered by the destructors of the fake manager and service;
  // zero at the end shows that nothing was left open.
  int openHandles = 0;
  std::vector<std::string> calls;
};

// Builds an error from the same system text that the tests put into their expected messages, so
// they agree whatever wording the platform uses.
base::Error Sys(int code) { return base::Error(base::SystemErrorText(code), base::ErrorKind::Other, code); }

// Codes whose system text both platforms have.
constexpr int kDenied = 5;
// A second code with a text of its own, so that a test can tell from the message which call's
// error came through.
constexpr int kInvalid = 22;

// Every method but QueryState records its call before looking at its failure flag, so a failed
// attempt appears in the list as well.
class FakeService final : public ServiceHandle {
 public:
  explicit FakeService(World& w) : w_(w) { ++w_.openHandles; }
  // Closing is recorded too, which lets the tests demand that the service handle goes before the
  // manager's.
  ~FakeService() override {
    --w_.openHandles;
    w_.calls.push_back("close service");
  }
  base::Status SetDescription(const std::string& text) override {
    w_.calls.push_back("describe");
    if (w_.describeFails) return Sys(kInvalid);
    w_.description = text;
    return base::Ok();
  }
  base::Result<bool> HasRecovery() override {
    w_.calls.push_back("query recovery");
    if (w_.recoveryFails) return Sys(kInvalid);
    return w_.recovery.has_value();
  }
  base::Status SetRecovery(const Recovery& r) override {
    w_.calls.push_back("set recovery");
    if (w_.recoveryFails) return Sys(kDenied);
    w_.recovery = r;
    return base::Ok();
  }
  // Success means no more than that the request was accepted. The service counts as stopped when
  // QueryState says so.
  base::Status Stop() override {
    w_.calls.push_back("stop");
    if (w_.stopFails) return Sys(kDenied);
    return base::Ok();
  }
  base::Result<std::uint32_t> QueryState() override {
    // Counted first, so the query that fails or reports stopped is included in the number.
    ++w_.queries;
    if (w_.queryFails) return Sys(kDenied);
    if (w_.stopsAfterQueries >= 0 && w_.queries >= w_.stopsAfterQueries) return kStateStopped;
    return kStateStopPending;
  }
  base::Status Reconfigure(const std::string& displayName, const std::string& commandLine) override {
    w_.calls.push_back("reconfigure");
    // A refusal leaves the stored name and command line as they were.
    if (w_.reconfigureFails) return Sys(kDenied);
    w_.displayName = displayName;
    w_.commandLine = commandLine;
    return base::Ok();
  }
  base::Result<std::string> CommandLine() override {
    w_.calls.push_back("query program");
    return w_.commandLine;
  }
  // Has the same effect and failure flag as Reconfigure but another entry in the call list, which
  // is how a test tells whether the kept or the plain update was chosen.
  base::Status ChangeProgram(const std::string& displayName, const std::string& commandLine) override {
    w_.calls.push_back("change program");
    if (w_.reconfigureFails) return Sys(kDenied);
    w_.displayName = displayName;
    w_.commandLine = commandLine;
    return base::Ok();
  }
  base::Status Delete() override {
    w_.calls.push_back("delete");
    if (w_.deleteFails) return Sys(kDenied);
    // The handle stays open after the deletion; its closing is recorded later, by the destructor.
    w_.installed = false;
    return base::Ok();
  }

 private:
  World& w_;
};

class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(World& w) : w_(w) { ++w_.openHandles; }
  ~FakeManager() override {
    --w_.openHandles;
    w_.calls.push_back("close manager");
  }
  base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    w_.calls.push_back("open " + name);
    // An absent service is reported as an error. An install goes on to create it, while an
    // uninstall passes the error to its caller.
    if (!w_.installed) return Sys(kInvalid);
    return std::unique_ptr<ServiceHandle>(std::make_unique<FakeService>(w_));
  }
  base::Result<std::unique_ptr<ServiceHandle>> Create(const std::string& name,
                                                      const std::string& displayName,
                                                      const std::string& commandLine) override {
    w_.calls.push_back("create " + name);
    if (w_.createFails) return Sys(kDenied);
    // Set as soon as creation succeeds, so a step that fails afterwards must delete the service
    // again to leave nothing behind.
    w_.installed = true;
    w_.displayName = displayName;
    w_.commandLine = commandLine;
    return std::unique_ptr<ServiceHandle>(std::make_unique<FakeService>(w_));
  }

 private:
  World& w_;
};

class FakePlatform final : public ServicePlatform {
 public:
  explicit FakePlatform(World& w) : w_(w), clock_(std::make_shared<base::ManualClock>()) {
    // Sleeping moves the clock forward by itself, so a wait of several seconds costs the test no
    // real time.
    clock_->SetAutoAdvance(true);
  }
  base::Result<std::string> ExecutablePath() override {
    if (w_.exeFails) return base::Error("GetModuleFileName: no such module");
    return std::string(kExe);
  }
  base::Result<std::unique_ptr<ServiceManager>> Connect() override {
    w_.calls.push_back("connect");
    if (w_.connectFails) return Sys(kDenied);
    return std::unique_ptr<ServiceManager>(std::make_unique<FakeManager>(w_));
  }
  base::Status RegisterEventSource(const std::string& name) override {
    w_.calls.push_back("register " + name);
    w_.eventSource = true;
    return base::Ok();
  }
  base::Status RemoveEventSource(const std::string& name) override {
    w_.calls.push_back("unregister " + name);
    w_.eventSource = false;
    return base::Ok();
  }
  std::shared_ptr<base::Clock> Clock() override { return clock_; }
  SecurityReader Security() override {
    // A test can supply its own reader; otherwise the base class's default answers.
    if (security) return security;
    return ServicePlatform::Security();
  }
  SecurityReader security;  // none: the default, which knows nothing
  // Virtual time slept since construction, taken against the clock's starting point, so a run
  // without waits gives zero.
  base::Duration Waited() { return clock_->Now() - base::Instant::WithMonotonic(0, base::Second); }

#ifdef _WIN32
  // The path holds a blank on both platforms, so the expected command lines have to be quoted.
  static constexpr const char* kExe = "C:\\Program Files\\horolin\\horolin.exe";
#else
  static constexpr const char* kExe = "/opt/horolin dir/horolin";
#endif

 private:
  World& w_;
  std::shared_ptr<base::ManualClock> clock_;
};

using Calls = std::vector<std::string>;

TEST(Install, CreatesTheServiceThenDescribesItThenTheEventSource) {
  World w;
  FakePlatform p(w);
  auto installed = InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, Installed::Created);
  EXPECT_TRUE(w.installed);
  EXPECT_TRUE(w.eventSource);
  EXPECT_EQ(w.displayName, "Horolin Time Synchronization");
  EXPECT_EQ(w.description, "Synchronizes system clock using NTP (horolin).");
  EXPECT_EQ(w.commandLine, QuoteArg(FakePlatform::kExe) +
                               " -config \"C:\\Program Files\\horolin\\horolin.cfg\"");
  // Opening is tried first to learn whether the service exists. The event source comes after the
  // service has been made and described, and both handles are still open then.
  EXPECT_EQ(w.calls, (Calls{"connect", "open horolin", "create horolin", "describe", "set recovery",
                            "register horolin", "close service", "close manager"}));
  ASSERT_TRUE(w.recovery.has_value());
  // The waits before the first, second and third restart grow from one to the next.
  EXPECT_EQ(w.recovery->restartDelays,
            (std::vector<base::Duration>{10 * base::Second, base::Minute, 5 * base::Minute}));
  EXPECT_EQ(w.recovery->resetPeriod, 24 * base::Hour);
  EXPECT_EQ(w.openHandles, 0);
}

// A folder an ordinary user may write (the default of a folder at a
// drive's root) is refused before anything is registered; files the system
// keeps no security for are listed and installed.
TEST(Install, RefusesAWritableFolder) {
  World w;
  FakePlatform p(w);
  const std::string exeDir = base::DirName(FakePlatform::kExe);
  p.security = [&](const std::string& path) -> base::Result<std::optional<SecurityInfo>> {
    SecurityInfo sd{kSidAdministrators, true, {{true, kSidSystem, 0x1F01FF, false}}, false, false, ""};
    // One folder alone gets the additional entry, while every other path has the same harmless
    // list, so the message has to name exactly this folder.
    if (path == exeDir) sd.dacl.push_back({true, "S-1-5-11", 0x1301BF, false});
    return std::optional<SecurityInfo>(sd);
  };
  auto st = InstallWith(p, "C:\\horolin\\horolin.cfg");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "unsafe permissions: folder " + exeDir + " can be written by Authenticated Users (S-1-5-11)");
  // Not even a connection was made: the permissions are checked before the manager is touched.
  EXPECT_TRUE(w.calls.empty());
  EXPECT_FALSE(w.installed);

  // With no reader set, the platform's default applies, which knows nothing about any path. That
  // counts as unchecked and not as refused.
  p.security = nullptr;
  std::vector<std::string> unchecked;
  ASSERT_TRUE(InstallWith(p, "C:\\horolin\\horolin.cfg", &unchecked));
  EXPECT_TRUE(w.installed);
  EXPECT_EQ(unchecked.size(), 4u);  // the executable, the configuration file and their folders
}

// One failing run: setup changes a fresh World, and the message and the complete call list are
// compared afterwards.
struct FailureCase {
  const char* name;
  std::function<void(World&)> setup;
  bool install;  // else uninstall
  std::string want;
  Calls calls;
};

TEST(InstallUninstall, FailureMessages) {
  const std::string denied = base::SystemErrorText(kDenied);
  const std::string invalid = base::SystemErrorText(kInvalid);
  // The call lists show how far each failure gets. A new service whose description fails is
  // deleted again, whereas an existing one is kept. A failed stop does not end a removal, so the
  // message in the last case comes from the delete.
  const FailureCase cases[] = {
      {"install: executable", [](World& w) { w.exeFails = true; }, true,
       "GetModuleFileName: no such module", {}},
      {"install: connect", [](World& w) { w.connectFails = true; }, true,
       "connect SCM: " + denied + " (run as Administrator)", {"connect"}},
      {"install: update",
       [](World& w) {
         w.installed = true;
         w.reconfigureFails = true;
       },
       true, "update service: " + denied,
       {"connect", "open horolin", "reconfigure", "close service", "close manager"}},
      {"install: update's description",
       [](World& w) {
         w.installed = true;
         w.describeFails = true;
       },
       true, "update service: " + invalid,
       {"connect", "open horolin", "reconfigure", "describe", "close service", "close manager"}},
      {"install: create", [](World& w) { w.createFails = true; }, true,
       "create service: " + denied, {"connect", "open horolin", "create horolin", "close manager"}},
      {"install: description", [](World& w) { w.describeFails = true; }, true,
       "create service: " + invalid,
       {"connect", "open horolin", "create horolin", "describe", "delete", "close service",
        "close manager"}},
      {"uninstall: connect", [](World& w) { w.connectFails = true; }, false,
       "connect SCM: " + denied + " (run as Administrator)", {"connect"}},
      {"uninstall: not installed", [](World&) {}, false, "open service: " + invalid,
       {"connect", "open horolin", "close manager"}},
      {"uninstall: delete",
       [](World& w) {
         w.installed = true;
         w.stopFails = true;
         w.deleteFails = true;
       },
       false, "delete service: " + denied,
       {"connect", "open horolin", "stop", "delete", "close service", "close manager"}},
  };
  for (const FailureCase& c : cases) {
    World w;
    c.setup(w);
    w.eventSource = !c.install;  // a failed uninstall leaves the source alone
    // Read after setup has run, so the check at the end compares with the state the case really
    // started from.
    const bool wasInstalled = w.installed;
    FakePlatform p(w);
    base::Status s = base::Ok();
    if (c.install) {
      // InstallWith returns a value or an error and UninstallWith a plain status; copying the
      // error across lets one set of checks serve both.
      if (auto r = InstallWith(p, "C:\\horolin\\horolin.cfg"); !r) s = r.error();
    } else {
      s = UninstallWith(p);
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
    EXPECT_EQ(w.calls, c.calls) << c.name;
    EXPECT_EQ(w.openHandles, 0) << c.name;
    // Either way the event source must be as it was: absent after a failed install, present after
    // a failed uninstall.
    EXPECT_EQ(w.eventSource, !c.install) << c.name;
    if (c.install) {
      EXPECT_EQ(w.installed, wasInstalled) << c.name << ": nothing left behind";
    }
  }
}

// Installing over an install (a package upgrade, a second -install) gives
// the existing service the registration a new one gets: the program and
// configuration of this install, its names, and the event source.
TEST(Install, OverAnExistingServiceUpdatesIt) {
  World w;
  w.installed = true;
  w.commandLine = "C:\\old\\horolin.exe -config C:\\old\\horolin.cfg";
  w.displayName = "old";
  w.description = "old";
  FakePlatform p(w);
  auto installed = InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(*installed, Installed::Updated);
  EXPECT_TRUE(w.installed);
  EXPECT_TRUE(w.eventSource);
  EXPECT_EQ(w.commandLine, QuoteArg(FakePlatform::kExe) +
                               " -config \"C:\\Program Files\\horolin\\horolin.cfg\"");
  EXPECT_EQ(w.displayName, "Horolin Time Synchronization");
  EXPECT_EQ(w.description, "Synchronizes system clock using NTP (horolin).");
  // Reconfigure takes the place of create. The recovery actions are asked for first and set
  // because there were none.
  EXPECT_EQ(w.calls, (Calls{"connect", "open horolin", "reconfigure", "describe", "query recovery",
                            "set recovery", "register horolin", "close service", "close manager"}));
  EXPECT_EQ(w.openHandles, 0);
  ASSERT_TRUE(w.recovery.has_value()) << "an install from before recovery actions gets ours";

  // The administrator's own failure actions survive the next install over it.
  w.recovery = Recovery{{base::Hour}, base::Hour};
  // Starts the list afresh, so the next comparison covers the second install alone.
  w.calls.clear();
  ASSERT_TRUE(InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg"));
  EXPECT_EQ(w.recovery->restartDelays, std::vector<base::Duration>{base::Hour});
  // The same steps without "set recovery": the query found actions in place, so they were left
  // alone.
  EXPECT_EQ(w.calls, (Calls{"connect", "open horolin", "reconfigure", "describe", "query recovery",
                            "register horolin", "close service", "close manager"}));

  // A manager that cannot tell or take failure actions (Wine's) still
  // installs, over an install and anew.
  w.recoveryFails = true;
  w.recovery.reset();
  ASSERT_TRUE(InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg"));
  EXPECT_FALSE(w.recovery.has_value());
  // Makes the fake forget the service, so the next call goes through Create, where setting the
  // recovery actions fails as well without undoing the install.
  w.installed = false;
  auto created = InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(w.installed);
}

// A package's upgrade or reinstall: the service keeps the configuration
// path the administrator gave it (and everything but its program); a
// missing service is made as -install makes it.
TEST(Install, KeptOverAnExistingService) {
  World w;
  w.installed = true;
  w.commandLine = "\"C:\\Old Place\\horolin.exe\" -config \"D:\\time\\horolin.cfg\"";
  FakePlatform p(w);
  std::string used;
  // The true asks for the existing configuration to be kept, and the last argument receives the
  // path really used. The null list means that unchecked paths are not asked for.
  auto installed = InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg", nullptr, true, &used);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(*installed, Installed::Updated);
  EXPECT_EQ(used, "D:\\time\\horolin.cfg");
  // The old path was quoted without need. It is read and written anew, so it comes back bare,
  // while the program's path with its blank is quoted.
  EXPECT_EQ(w.commandLine, QuoteArg(FakePlatform::kExe) + " -config D:\\time\\horolin.cfg");
  // The current command line is read before the program is changed, since the configuration path
  // has to come from it. The description and recovery steps are the same as in a plain update.
  EXPECT_EQ(w.calls, (Calls{"connect", "open horolin", "query program", "change program", "describe",
                            "query recovery", "set recovery", "register horolin", "close service",
                            "close manager"}));
  EXPECT_EQ(w.openHandles, 0);

  // A command line without -config: the one given.
  w.commandLine = QuoteArg(FakePlatform::kExe);
  ASSERT_TRUE(InstallWith(p, "C:\\Program Files\\horolin\\horolin.cfg", nullptr, true, &used));
  EXPECT_EQ(used, "C:\\Program Files\\horolin\\horolin.cfg");

  // With no service to keep anything from, the same arguments lead to a creation with the
  // configuration path given.
  World fresh;
  FakePlatform q(fresh);
  auto made = InstallWith(q, "C:\\Program Files\\horolin\\horolin.cfg", nullptr, true, &used);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, Installed::Created);
  EXPECT_EQ(fresh.commandLine, QuoteArg(FakePlatform::kExe) +
                                   " -config \"C:\\Program Files\\horolin\\horolin.cfg\"");
}

// Sets how the fake behaves during a stop, and gives the number of queries and the virtual time
// that must follow.
struct StopCase {
  const char* name;
  bool stopFails;
  bool queryFails;
  int stopsAfter;
  int wantQueries;
  base::Duration wantWaited;
};

TEST(Uninstall, StopsWaitsAndDeletes) {
  using base::Millisecond;
  // The service is queried every 500 ms. Stopped at the fifth query means four waits, or 2 s;
  // never stopping means 20 queries with a wait after each, or 10 s. A refused stop skips the
  // queries altogether, and a failed query ends the waiting at once.
  const StopCase cases[] = {
      {"stopped service: no wait", true, false, 1, 0, 0},
      {"stops within 2 s", false, false, 5, 5, 4 * 500 * Millisecond},
      {"stopped at the first query", false, false, 1, 1, 0},
      {"never stops", false, false, -1, 20, 20 * 500 * Millisecond},
      {"query fails", false, true, -1, 1, 0},
  };
  for (const StopCase& c : cases) {
    World w;
    w.installed = true;
    w.eventSource = true;
    w.stopFails = c.stopFails;
    w.queryFails = c.queryFails;
    w.stopsAfterQueries = c.stopsAfter;
    FakePlatform p(w);
    // All five cases succeed: neither a refused stop, a failed query nor a service that never
    // stops keeps it from being deleted.
    ASSERT_TRUE(UninstallWith(p)) << c.name;
    EXPECT_EQ(w.queries, c.wantQueries) << c.name;
    EXPECT_EQ(p.Waited(), c.wantWaited) << c.name;
    EXPECT_FALSE(w.installed) << c.name;
    EXPECT_FALSE(w.eventSource) << c.name;
    // One list fits all the cases because state queries are not recorded. The event source goes
    // after the service has been deleted.
    EXPECT_EQ(w.calls, (Calls{"connect", "open horolin", "stop", "delete", "unregister horolin",
                              "close service", "close manager"}))
        << c.name;
  }
}

#ifndef _WIN32
// Where there is no such manager, running, installing and removing all have to fail with an error.
// The connection text is wrapped just as a real refusal would be, including the hint about the
// administrator.
TEST(Platform, NoServiceControlManagerHere) {
  EXPECT_FALSE(IsWindowsService());
  const base::Status run =
      RunService("/tmp/horolin.cfg", nullptr, [](const base::Cancellation&, auto, auto) {
        return base::Ok();
      });
  EXPECT_FALSE(run);
  const auto in = Install("/tmp/horolin.cfg");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(),
            "connect SCM: no Service Control Manager on this platform (run as Administrator)");
  const base::Status un = Uninstall();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Message(),
            "connect SCM: no Service Control Manager on this platform (run as Administrator)");
}
#endif

}  // namespace
}  // namespace horolin::service
