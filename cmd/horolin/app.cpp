#include "cmd/horolin/app.h"


#include "cmd/horolin/flags.h"
#include "cmd/horolin/keeper.h"
#include "cmd/horolin/run.h"
#include "cmd/horolin/simclock.h"
#include "cmd/horolin/signals.h"
#include "internal/base/cancel.h"
#include "internal/base/console.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/config/config.h"
#include "internal/logging/logging.h"
#include "internal/power/power.h"
#include "internal/service/fallback.h"

namespace horolin::cmd {

namespace {

// Not a printf format: usageText replaces each %s itself and copies any other percent sign as it
// stands.
constexpr const char* kUsage =
    "horolin - NTP client for Windows\n"
    "\n"
    "Usage:\n"
    "  %s [options]\n"
    "\n"
    "Options:\n"
    "  -install              Install as Windows service (uses config next to exe or -config)\n"
    "  -uninstall            Remove Windows service\n"
    "  -config <path>        Path to config file (default: horolin.cfg next to executable)\n"
    "  -console              Force console mode\n"
    "  -version              Show version\n"
    "  -help, --help, /?     Show this help\n"
    "\n"
    "Behavior:\n"
    "  With no parameters, runs in console mode and prints debug messages to screen.\n"
    "  When started by Windows Service Control Manager, runs as a service.\n"
    "\n"
    "Config:\n"
    "  Default config file name: horolin.cfg (next to horolin.exe)\n"
    "  The service does not use the Windows registry for settings.\n"
    "\n"
    "Examples:\n"
    "  %s\n"
    "  %s -config C:\\Program Files\\horolin\\horolin.cfg\n"
    "  %s -install\n"
    "  %s -uninstall\n"
    "\n";

void out(const std::string& s) { base::Stdout()->Write(s); }
void err(const std::string& s) { base::Stderr()->Write(s); }

// Ignores ASCII case, unlike the flag parser, whose names must match exactly.
bool isHelpWord(const std::string& arg) {
  const std::string a = base::ToLowerASCII(arg);
  return a == "-h" || a == "/?" || a == "-help" || a == "--help";
}

}  // namespace

std::string usageText(const std::string& prog) {
  const std::string name = base::BaseName(prog);
  std::string text;
  for (const char* p = kUsage; *p != '\0'; ++p) {
    // Reading p[1] stays in bounds, since after the last character it is the terminating NUL.
    if (p[0] == '%' && p[1] == 's') {
      text += name;
      // Steps over the '%'; the loop's own increment then steps over the 's'.
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

int runConsole(const std::string& configPath, std::shared_ptr<base::Writer> stdoutW,
               const service::RunFunc& run, std::shared_ptr<base::Clock> clock, ClockKeeper* keeper) {
  auto log = logging::Logger::New(std::move(stdoutW), true, std::move(clock));
  log->Infof("horolin %s starting in console mode", kVersion);
  log->Infof("config: %s", configPath.c_str());

  auto loaded = config::Load(configPath);
  if (!loaded) {
    log->Errorf("failed to load config: %s", loaded.error().c_str());
    return 1;
  }
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  // Before the log moves to its file: a second keeper is told on the console,
  // and writes nothing into the first one's log.
  if (keeper != nullptr) {
    if (base::Status s = keeper->Claim(*log); !s) {
      log->Errorf("%s", s.error().c_str());
      return 1;
    }
  }
  if (!cfg->LogFile.empty()) {
    const logging::RotateLimit limit{cfg->LogSizeBytes, static_cast<int>(cfg->LogKeep)};
    if (base::Status s = log->SetFile(cfg->LogFile, limit); !s) {
      log->Warnf("could not open logfile %s: %s", cfg->LogFile.c_str(), s.error().c_str());
    }
  }
  printConfigSummary(*log, *cfg);

  const base::Cancellation cancel;
  auto signals = std::make_shared<SignalQueue>(2);
  const std::unique_ptr<SignalCatcher> catcher = CatchSignals(signals);
  // Takes the first signal only; later ones are caught and left unread.
  if (auto st = base::StartDetached([signals, log, cancel] {
        const std::string name = signals->Pop();
        log->Infof("received signal %s, shutting down", name.c_str());
        cancel.Cancel();
      });
      !st) {
    log->Errorf("start signal watcher: %s", st.error().c_str());
    return 1;
  }

  const base::Status st = run(cancel, cfg, log);
  if (!st) {
    log->Errorf("engine error: %s", st.error().c_str());
    return 1;
  }
  cancel.Cancel();
  catcher->EngineStopped();
  return 0;
}

int Main(const std::vector<std::string>& args) {
  const std::string prog = args.empty() ? "horolin" : args[0];
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());

  bool install = false, uninstall = false, console = false, version = false, upgrade = false;
  std::string configFlag;
  FlagSet flags;
  flags.Bool("install", &install, "Install Windows service");
  flags.Bool("uninstall", &uninstall, "Uninstall Windows service");
  flags.String("config", &configFlag, "Path to config file (default: horolin.cfg next to executable)");
  flags.Bool("console", &console,
             "Run in console mode (default when no service args and not started as service)");
  flags.Bool("version", &version, "Show version");
  // For the installer package: with -install, an existing service keeps its
  // configuration path, start type, account and recovery actions.
  flags.Bool("upgrade", &upgrade, "With -install: keep an existing service's settings");
  SimClockFlags simFlags;
  AddSimClockFlags(flags, &simFlags);

  switch (flags.Parse(rest)) {
    case FlagSet::Outcome::Parsed:
      break;
    case FlagSet::Outcome::Help:
      out(usageText(prog));
      return 0;
    case FlagSet::Outcome::Error:
      err(flags.ErrorLine() + "\n");
      out(usageText(prog));
      return 2;
  }

  for (const std::string& a : rest) {
    if (isHelpWord(a)) {
      out(usageText(prog));
      return 0;
    }
  }

  if (version) {
    out(base::Sprintf("horolin %s (%s/%s)\n", kVersion, base::OSName(), base::ArchName()));
    return 0;
  }

  auto abs = base::AbsPath(configFlag.empty() ? config::DefaultConfigPath() : configFlag);
  if (!abs) {
    // Every later step needs an absolute path; there is nothing sensible to run with.
    err(base::Sprintf("invalid config path: %s\n", abs.error().c_str()));
    return 1;
  }
  const std::string configPath = *abs;

  if (install) {
    std::vector<std::string> unchecked;
    std::string usedConfig = configPath;
    auto installed = service::Install(configPath, &unchecked, upgrade, &usedConfig);
    if (!installed) {
      err(base::Sprintf("install failed: %s\n", installed.error().c_str()));
      return 1;
    }
    if (!unchecked.empty()) {
      std::string paths;
      for (const std::string& p : unchecked) paths += (paths.empty() ? "" : ", ") + p;
      err(base::Sprintf("warning: the system keeps no security information for %s; their permissions "
                        "were not checked\n",
                        paths.c_str()));
    }
    const bool created = *installed == service::Installed::Created;
    out(created ? "Service installed successfully.\n" : "Service updated successfully.\n");
    out("Config path: " + usedConfig + "\n");
    // What to do next is for a person at a console, not for an installer
    // package or a script that runs this with its output in a file.
    if (base::StdoutStream()->IsConsole()) {
      out(created ? "Start it with: sc start horolin\n"
                  : "Restart it to run this program: sc stop horolin, then sc start horolin\n");
    }
    return 0;
  }
  if (uninstall) {
    if (base::Status s = service::Uninstall(); !s) {
      err(base::Sprintf("uninstall failed: %s\n", s.error().c_str()));
      return 1;
    }
    out("Service uninstalled successfully.\n");
    return 0;
  }
  // One system clock for the process: the engine drives it and the log
  // reads it, so a line's time is the time the engine acts on (off Windows
  // it is the simulated clock, which a step moves).
  auto start = ParseSimClock(simFlags);
  if (!start) {
    err(start.error().Message() + "\n");
    return 2;
  }
  std::unique_ptr<TrueErrorFile> trueFile;
  auto made = NewDaemonClock(*start, &trueFile);
  if (!made) {
    err(made.error().Message() + "\n");
    return 1;
  }
  clock::SystemAdjuster sys = std::move(*made);
  std::shared_ptr<base::Clock> clock = sys.clock;
  auto keeper = std::make_shared<ClockKeeper>(configPath);
  // What the system tells of sleep and of the network reaches the engine
  // through the hub: a service has the resumes from its control handler, a
  // console from a hidden window; both watch the network.
  auto hub = std::make_shared<power::Hub>();
  service::RunFunc run = engineRunner(std::move(sys), keeper, hub);
  if (!console && service::IsWindowsService()) {
    auto watch = power::StartWatch(hub, false);
    return service::ServiceMode(configPath, logging::Logger::New(base::Stdout(), true, clock),
                                std::move(run), hub);
  }
  auto watch = power::StartWatch(hub, true);
  return runConsole(configPath, base::Stdout(), run, std::move(clock), keeper.get());
}

}  // namespace horolin::cmd
