// Stand-in until the service is built: never a service, no installation.
#include "internal/service/service.h"

namespace horolin::service {

bool IsWindowsService() { return false; }

base::Status RunService(const std::string&, std::shared_ptr<logging::Logger>, RunFunc) {
  return base::Error("running as a service is not available in this build");
}

base::Status Install(const std::string&) {
  return base::Error("not available in this build");
}

base::Status Uninstall() { return base::Error("not available in this build"); }

}  // namespace horolin::service
