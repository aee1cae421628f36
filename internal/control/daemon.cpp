/*
 * Turns control channel requests into engine calls and JSON replies. ServeEngine prepares the
 * engine, wraps it in a handler and gives that handler to the retrying listener, whose server
 * calls it for each permitted request. Burst, makestep and reload act on the engine directly,
 * while the reading commands format its latest report. The handler shares ownership of the engine,
 * so the engine lives at least as long as the handler does.
 */
#include "internal/control/daemon.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/control/retry.h"

namespace horolin::control {

namespace {

// Reads the configuration file again and takes its source lines; the
// other directives that differ are named, for they wait for a restart. A
// file that does not load changes nothing.
std::string reload(engine::Engine& e) {
  const config::Config& running = e.LoadedConfig();
  if (running.Path.empty()) return ErrorReply("reload: the daemon was not started from a file");
  auto next = config::Load(running.Path);
  if (!next) return ErrorReply("reload: " + next.error().Message());
  auto done = e.ReloadSources(next->Sources);
  if (!done) return ErrorReply("reload: " + done.error().Message());
  std::string restart;
  // Names become quoted JSON strings joined by commas: names a and b give ["a", "b"] in the reply,
  // and no names give an empty array.
  for (const std::string& name : config::RestartNeeded(running, *next)) {
    restart += (restart.empty() ? "" : ", ") + base::JSONQuote(name);
  }
  return base::Sprintf("{\"added\": %lld, \"removed\": %lld, \"kept\": %lld, \"restart_needed\": [%s]}\n",
                       static_cast<long long>(done->added), static_cast<long long>(done->removed),
                       static_cast<long long>(done->kept), restart.c_str());
}

}  // namespace

Handler EngineHandler(std::shared_ptr<engine::Engine> e, double threshold) {
  return [e = std::move(e), threshold](const Request& req) -> std::string {
    switch (req.command) {
      case Command::Burst:
        return base::Sprintf("{\"polled_sources\": %zu}\n", e->Burst());
      case Command::MakeStep: {
        const std::optional<engine::StatusReport> r = e->RequestStep();
        if (!r) break;
        return base::Sprintf("{\"requested\": true, \"updates\": %lld, \"steps\": %lld, "
                             "\"threshold_seconds\": %s}\n",
                             static_cast<long long>(r->Figures.Updates),
                             static_cast<long long>(r->Figures.Steps),
                             base::JSONNumber(threshold).c_str());
      }
      case Command::Reload:
        return reload(*e);
      case Command::Tracking:
      case Command::Sources:
      case Command::SourceStats:
        break;
    }
    const std::optional<engine::StatusReport> r = e->LatestReport();
    if (!r) return ErrorReply("the engine has not reported yet; try again in a second");
    // Sources and sourcestats share one document, so a client that wants only one of them picks
    // its fields from the same reply.
    return req.command == Command::Tracking ? engine::trackingJSON(*r) : engine::sourcesJSON(*r);
  };
}

std::unique_ptr<Server> ServeEngine(std::shared_ptr<engine::Engine> e, const std::string& configured,
                                    std::shared_ptr<logging::Logger> log) {
  // Comes before listening, because a request can arrive as soon as the channel is up and the
  // handler answers from kept reports.
  e->KeepReports();
  // Read before the call below, which moves e away; arguments are evaluated in no fixed order, so
  // reading it there could find e empty.
  const double threshold = e->MakeStepThreshold();
  return ListenRetrying(ChannelPath(configured), EngineHandler(std::move(e), threshold), std::move(log));
}

}  // namespace horolin::control
