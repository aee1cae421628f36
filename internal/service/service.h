// The Windows service: running under the Service Control Manager, and
// installing or removing the service and its event source.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace horolin::config {
struct Config;
}
namespace horolin::power {
class Hub;
}

namespace horolin::service {

// Runs the engine until cancel fires; the service's run function.
using RunFunc = std::function<base::Status(const base::Cancellation& cancel,
                                           std::shared_ptr<const config::Config> cfg,
                                           std::shared_ptr<logging::Logger> log)>;

// True only when the platform says the Service Control Manager started this process.
bool IsWindowsService();

// Runs the process as the service "horolin" until it has stopped; the
// resumes the manager tells of go to power, when given.
base::Status RunService(const std::string& configPath, std::shared_ptr<logging::Logger> log,
                        RunFunc run, std::shared_ptr<power::Hub> power = nullptr);

// Installs the service, or updates the registration of an existing one
// (install.h); which of the two it did. The paths whose security the system
// does not keep (and so could not be checked) go to unchecked.
// With keep, an existing service keeps its configuration path, start type,
// account and recovery actions, and only its program changes (how a package
// upgrade or reinstall installs). The configuration path used goes to
// usedConfig, when given.
enum class Installed { Created, Updated };
base::Result<Installed> Install(const std::string& configPath,
                                std::vector<std::string>* unchecked = nullptr, bool keep = false,
                                std::string* usedConfig = nullptr);
base::Status Uninstall();

}  // namespace horolin::service
