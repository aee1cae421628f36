// The key file on Windows: its owner, its writers and the folders above it
// as for the service's other trusted files, and its readers.
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/keys/keyfile.h"

namespace horolin::keys {

base::Result<std::string> ReadPrivateFile(const std::string& path, std::vector<std::string>& warnings) {
  auto unchecked = service::CheckSystemPath("keyfile", path);
  if (!unchecked) return unchecked.error();
  for (const std::string& p : *unchecked) {
    warnings.push_back(base::Sprintf("keyfile %s: the system keeps no security information for %s; who may "
                                     "read or change it was not checked",
                                     path.c_str(), p.c_str()));
  }
  // Who may read it: the file itself, or where a link leads.
  const service::SecurityReader read = service::SystemSecurityReader();
  auto sd = read(path);
  if (sd && *sd && (*sd)->link && !(*sd)->target.empty()) sd = read((*sd)->target);
  if (!sd) {
    const bool missing = sd.error().Is(base::ErrorKind::NotExist);
    return base::Error(base::Sprintf("keyfile %s: %s", path.c_str(), missing ? "no such file" : sd.error().c_str()),
                       sd.error().Kind());
  }
  if (*sd) {
    if (auto st = CheckReaders(path, **sd, service::CurrentUserSid()); !st) return st.error();
  }
  auto text = base::ReadRegularFile(path, kMaxKeyFile);
  if (!text) return base::Wrap(text.error(), "keyfile: ");
  return text;
}

}  // namespace horolin::keys
