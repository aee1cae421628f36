// Stand-in until the engine is built: waits for cancellation.
#include "internal/engine/engine.h"

namespace horolin::engine {

// Takes over the configuration, logger and options, then keeps the caller of Run blocked until
// cancellation. The names cross here: opts.clock goes into time_, while clock_ holds
// opts.adjuster.
Engine::Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
               Options opts)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      clock_(std::move(opts.adjuster)),
      time_(std::move(opts.clock)),
      net_(std::move(opts.network)),
      resolver_(std::move(opts.resolver)),
      random_(std::move(opts.random)) {}

base::Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<const config::Config> cfg,
                                                  std::shared_ptr<logging::Logger> log) {
  return New(std::move(cfg), std::move(log), Options{});
}

// Passes its arguments on unchecked, so log must not be null: Run dereferences it without a test.
base::Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<const config::Config> cfg,
                                                  std::shared_ptr<logging::Logger> log,
                                                  Options opts) {
  return std::make_shared<Engine>(std::move(cfg), std::move(log), std::move(opts));
}

// Cancellation counts as the normal end, so the caller gets Ok rather than an error.
base::Status Engine::Run(const base::Cancellation& cancel) {
  cancel.Wait();
  log_->Infof("engine stopped");
  return base::Ok();
}

}  // namespace horolin::engine
