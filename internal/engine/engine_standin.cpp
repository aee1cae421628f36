// Stand-in until the engine is built: waits for cancellation.
#include "internal/engine/engine.h"

namespace horolin::engine {

Engine::Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log)
    : cfg_(std::move(cfg)), log_(std::move(log)) {}

base::Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<const config::Config> cfg,
                                                  std::shared_ptr<logging::Logger> log) {
  return std::make_shared<Engine>(std::move(cfg), std::move(log));
}

base::Status Engine::Run(const base::Cancellation& cancel) {
  cancel.Wait();
  log_->Infof("engine stopped");
  return base::Ok();
}

}  // namespace horolin::engine
