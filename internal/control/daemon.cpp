#include "internal/control/daemon.h"

#include "internal/base/format.h"

namespace horolin::control {

Handler EngineHandler(std::shared_ptr<engine::Engine> e) {
  return [e = std::move(e)](const Request& req) -> std::string {
    switch (req.command) {
      case Command::Burst:
        return base::Sprintf("{\"polled_sources\": %zu}\n", e->Burst());
      case Command::MakeStep:
        return ErrorReply("makestep is not available in this build");
      case Command::Tracking:
      case Command::Sources:
      case Command::SourceStats:
        break;
    }
    const std::optional<engine::StatusReport> r = e->LatestReport();
    if (!r) return ErrorReply("the engine has not reported yet; try again in a second");
    return req.command == Command::Tracking ? engine::trackingJSON(*r) : engine::sourcesJSON(*r);
  };
}

base::Result<std::unique_ptr<Server>> ServeEngine(std::shared_ptr<engine::Engine> e,
                                                  const std::string& configured,
                                                  std::shared_ptr<logging::Logger> log) {
  e->KeepReports();
  return Listen(ChannelPath(configured), EngineHandler(e), std::move(log));
}

}  // namespace horolin::control
