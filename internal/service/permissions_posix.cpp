#include "internal/service/permissions.h"

namespace horolin::service {

// No service runs here, and the descriptors checked are Windows': nothing
// is known, so nothing is refused.
SecurityReader SystemSecurityReader() {
  return [](const std::string&) -> base::Result<std::optional<SecurityInfo>> {
    return std::optional<SecurityInfo>();
  };
}

std::string CurrentUserSid() { return ""; }

}  // namespace horolin::service
