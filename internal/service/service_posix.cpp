// No Service Control Manager here: never a service, and installation can
// only fail, with the same messages as on Windows.
#include "internal/base/io.h"
#include "internal/service/install.h"
#include "internal/service/service.h"

namespace horolin::service {

namespace {

class NoManagerPlatform final : public ServicePlatform {
 public:
  base::Result<std::string> ExecutablePath() override { return base::ExecutablePath(); }
  base::Result<std::unique_ptr<ServiceManager>> Connect() override {
    return base::Error("no Service Control Manager on this platform");
  }
  base::Status RegisterEventSource(const std::string&) override {
    return base::Error("no event log on this platform");
  }
  base::Status RemoveEventSource(const std::string&) override {
    return base::Error("no event log on this platform");
  }
  std::shared_ptr<base::Clock> Clock() override { return base::SystemClock(); }
};

}  // namespace

std::unique_ptr<ServicePlatform> NewServicePlatform() {
  return std::make_unique<NoManagerPlatform>();
}

bool IsWindowsService() { return false; }

base::Status RunService(const std::string&, std::shared_ptr<logging::Logger>, RunFunc, std::shared_ptr<power::Hub>) {
  return base::Error("no Service Control Manager on this platform");
}

}  // namespace horolin::service
