#include "cmd/horolin/run.h"

#include "cmd/horolin/keeper.h"

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/control/daemon.h"
#include "internal/engine/engine.h"
#include "internal/service/service.h"
#include "internal/service/timeservice.h"

namespace horolin::cmd {

base::Status runEngine(const clock::SystemAdjuster& sys, const base::Cancellation& cancel,
                       std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
                       ClockKeeper* keeper, power::Hub* hub) {
  // Both run modes come through here once, with the log where it stays.
  // Another time service is told of first, even when it is a horolin that
  // keeps the clock already.
  service::CheckTimeService(*log);
  if (keeper != nullptr) {
    if (base::Status st = keeper->Claim(*log); !st) return st;
  }
  logConfigWarnings(*log, *cfg);
  engine::Options opts;
  opts.adjuster = sys.adjuster;
  opts.clock = sys.clock;
  const std::string pipe = cfg->ControlPipe;
  auto eng = engine::Engine::New(std::move(cfg), log, std::move(opts));
  if (!eng) return eng.error();
  // The control channel lives as long as the engine runs; without it the
  // daemon keeps time all the same, and has it once its name is free.
  std::unique_ptr<control::Server> channel;
  if (!pipe.empty()) channel = control::ServeEngine(*eng, pipe, log);
  // The system's resumes and network changes, for as long as it runs.
  std::uint64_t listening = 0;
  if (hub != nullptr) {
    listening = hub->Subscribe([e = *eng](power::Event ev, const std::string& how) {
      if (ev == power::Event::Resumed) {
        e->Resumed(how);
      } else {
        e->NetworkChanged();
      }
    });
  }
  base::Status st = (*eng)->Run(cancel);
  if (hub != nullptr) hub->Unsubscribe(listening);
  return st;
}

service::RunFunc engineRunner(clock::SystemAdjuster sys, std::shared_ptr<ClockKeeper> keeper,
                              std::shared_ptr<power::Hub> hub) {
  return [sys = std::move(sys), keeper = std::move(keeper), hub = std::move(hub)](
             const base::Cancellation& cancel, std::shared_ptr<const config::Config> cfg,
             std::shared_ptr<logging::Logger> log) {
    return runEngine(sys, cancel, std::move(cfg), std::move(log), keeper.get(), hub.get());
  };
}

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }
// Only a discipline other than the classic one is shown, so the summary of
// every configuration without the directive stays as it always was.
std::string disciplineText(const config::Config& cfg) {
  if (cfg.Discipline == config::DisciplineClassic) return "";
  return " discipline=" + cfg.Discipline;
}
}  // namespace

void printConfigSummary(logging::Logger& log, const config::Config& cfg) {
  log.Infof("sources: %zu, minsources=%lld, minpoll=%lld maxpoll=%lld maxdistance=%s makestep=%.3fs/%lld "
            "rtcsync=%s driftfile=%s%s",
            cfg.Sources.size(), static_cast<long long>(cfg.MinSources),
            static_cast<long long>(cfg.MinPoll), static_cast<long long>(cfg.MaxPoll),
            base::FormatDuration(cfg.MaxDistance).c_str(), cfg.MakeStep.Threshold,
            static_cast<long long>(cfg.MakeStep.Limit), boolText(cfg.RTCSync), cfg.DriftFile.c_str(),
            disciplineText(cfg).c_str());
  for (const config::Source& s : cfg.Sources) {
    log.Infof("  %s %s iburst=%s prefer=%s noselect=%s maxsources=%lld nts=%s", s.Kind.c_str(),
              s.Address.c_str(), boolText(s.IBurst), boolText(s.Prefer), boolText(s.NoSelect),
              static_cast<long long>(s.MaxSources), boolText(s.NTS));
  }
}

void logConfigWarnings(logging::Logger& log, const config::Config& cfg) {
  for (const std::string& w : config::Warnings(cfg)) log.Warnf("%s", w.c_str());
}

}  // namespace horolin::cmd
