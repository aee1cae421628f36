#include "internal/service/permissions.h"

#include "internal/base/format.h"
#include "internal/base/io.h"

namespace horolin::service {

namespace {

std::string sidName(const std::string& sid) {
  static const std::pair<const char*, const char*> names[] = {
      {"S-1-1-0", "Everyone"},           {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-32-545", "Users"},         {"S-1-5-4", "INTERACTIVE"},
      {"S-1-5-32-547", "Power Users"},   {"S-1-5-7", "ANONYMOUS LOGON"},
      {"S-1-5-32-546", "Guests"},        {"S-1-3-0", "CREATOR OWNER"},
  };
  for (const auto& [s, name] : names) {
    if (sid == s) return base::Sprintf("%s (%s)", name, s);
  }
  return sid;
}

bool trusted(const std::string& sid, const std::string& extra) {
  return sid == kSidSystem || sid == kSidAdministrators || sid == kSidTrustedInstaller ||
         (!extra.empty() && sid == extra);
}

}  // namespace

base::Status CheckSecurity(const std::string& what, const std::string& path, const SecurityInfo& sd,
                           const std::string& extraTrusted) {
  // The owner may always change the DACL, so an owner outside the trusted
  // accounts is as bad as a write grant.
  if (!sd.owner.empty() && !trusted(sd.owner, extraTrusted)) {
    return base::Errorf("%s %s is owned by %s, not by SYSTEM or Administrators", what.c_str(), path.c_str(),
                        sidName(sd.owner).c_str());
  }
  if (!sd.hasDacl) {
    return base::Errorf("%s %s can be written by everyone (no access control list)", what.c_str(),
                        path.c_str());
  }
  for (const Ace& ace : sd.dacl) {
    // A deny entry only takes away; one meant for children does not apply here.
    if (!ace.allow || ace.inheritOnly || (ace.mask & kWriteRights) == 0) continue;
    if (trusted(ace.sid, extraTrusted)) continue;
    // OWNER RIGHTS stands for the owner, who is trusted by now.
    if (ace.sid == kSidOwnerRights) continue;
    return base::Errorf("%s %s can be written by %s", what.c_str(), path.c_str(), sidName(ace.sid).c_str());
  }
  return base::Ok();
}

std::vector<Protected> ServiceFiles(const std::string& exePath, const std::string& configPath,
                                    const config::Config* cfg) {
  std::vector<Protected> out = {{"executable", exePath},
                                {"folder", base::DirName(exePath)},
                                {"configuration file", configPath},
                                {"folder", base::DirName(configPath)}};
  if (cfg) {
    const std::string log =
        cfg->LogFile.empty() ? base::JoinPath(base::DirName(configPath), "horolin.log") : cfg->LogFile;
    for (const std::string* p : {&log, &cfg->DriftFile, &cfg->StatusFile, &cfg->MetricsFile}) {
      if (!p->empty()) out.push_back({"folder", base::DirName(*p)});
    }
  }
  // Each path once: the first item that names it says what it is.
  std::vector<Protected> unique;
  for (const Protected& p : out) {
    bool seen = false;
    for (const Protected& u : unique) seen = seen || u.path == p.path;
    if (!seen) unique.push_back(p);
  }
  return unique;
}

base::Result<std::vector<std::string>> CheckPermissions(const std::vector<Protected>& items,
                                                       const SecurityReader& read,
                                                       const std::string& extraTrusted) {
  std::vector<std::string> unchecked;
  for (const Protected& item : items) {
    auto sd = read(item.path);
    // A folder that does not exist yet is made by the service itself, as SYSTEM.
    if (!sd && sd.error().Is(base::ErrorKind::NotExist)) continue;
    if (!sd) return sd.error();
    if (!*sd) {
      unchecked.push_back(item.path);
      continue;
    }
    if (base::Status st = CheckSecurity(item.what, item.path, **sd, extraTrusted); !st) return st.error();
  }
  return unchecked;
}

}  // namespace horolin::service
