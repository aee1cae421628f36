// The key file on Windows: its owner and writers as for the service's own
// files, and its readers.
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/keys/keyfile.h"

namespace horolin::keys {

base::Result<std::string> ReadPrivateFile(const std::string& path, std::vector<std::string>& warnings) {
  auto sd = service::SystemSecurityReader()(path);
  if (!sd) {
    const bool missing = sd.error().Is(base::ErrorKind::NotExist);
    return base::Error(base::Sprintf("keyfile %s: %s", path.c_str(), missing ? "no such file" : sd.error().c_str()),
                       sd.error().Kind());
  }
  if (!*sd) {
    warnings.push_back(base::Sprintf("keyfile %s: the system keeps no security information for it; who may "
                                     "read it was not checked",
                                     path.c_str()));
  } else {
    const std::string user = service::CurrentUserSid();
    if (auto st = service::CheckSecurity("keyfile", path, **sd, user); !st) return st.error();
    if (auto st = CheckReaders(path, **sd, user); !st) return st.error();
  }
  auto text = base::ReadRegularFile(path, kMaxKeyFile);
  if (!text) return base::Wrap(text.error(), "keyfile: ");
  return text;
}

}  // namespace horolin::keys
