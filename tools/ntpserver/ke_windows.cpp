// The Windows build of the test server has no key exchange: tests under Wine
// run the host build of the server (horolin-testserver-native).
#include "tools/ntpserver/nts.h"

namespace horolin::tools {

base::Result<std::unique_ptr<NTSServer::Listener>> StartListener(
    const NTSOptions&, const NTSServer&, std::function<void(const std::string&)>) {
  return base::Errorf("the key exchange is served by the host build of this server only");
}

}  // namespace horolin::tools
