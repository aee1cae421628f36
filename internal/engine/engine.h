// The synchronisation engine: polls the sources, selects and combines them
// and disciplines the system clock until cancelled.
#pragma once

#include <memory>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace horolin::config {
struct Config;
}

namespace horolin::engine {

class Engine {
 public:
  static base::Result<std::shared_ptr<Engine>> New(std::shared_ptr<const config::Config> cfg,
                                                   std::shared_ptr<logging::Logger> log);

  // Returns only after cancel has fired.
  base::Status Run(const base::Cancellation& cancel);

  Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log);

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logging::Logger> log_;
};

}  // namespace horolin::engine
