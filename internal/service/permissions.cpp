#include "internal/service/permissions.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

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

// A chain of links longer than this is refused rather than followed.
constexpr int kMaxLinks = 8;

// The folder above path; empty at a root (or for a path with no folder).
std::string above(const std::string& path) {
  const std::string up = base::DirName(path);
  return up == path || up == "." ? std::string() : up;
}

// Whether sd, the security of folder, lets anyone but the trusted accounts
// rename or replace what it holds, and with it path.
base::Status checkAbove(const Protected& item, const std::string& folder, const SecurityInfo& sd,
                        const std::string& extra) {
  if (sd.owner.empty()) {
    return base::Errorf("folder %s above %s %s has no owner that could be read", folder.c_str(),
                        item.what.c_str(), item.path.c_str());
  }
  if (!trusted(sd.owner, extra)) {
    return base::Errorf("%s %s can be replaced by %s, who owns folder %s", item.what.c_str(), item.path.c_str(),
                        sidName(sd.owner).c_str(), folder.c_str());
  }
  if (!sd.hasDacl) {
    return base::Errorf("%s %s can be replaced by everyone through folder %s (no access control list)",
                        item.what.c_str(), item.path.c_str(), folder.c_str());
  }
  const std::uint32_t rights = kReplaceChildRights | (above(folder).empty() ? 0 : kDeleteRight);
  for (const Ace& ace : sd.dacl) {
    if (!ace.allow || ace.inheritOnly || (ace.mask & rights) == 0) continue;
    if (trusted(ace.sid, extra) || ace.sid == kSidOwnerRights) continue;
    return base::Errorf("%s %s can be replaced by %s through folder %s", item.what.c_str(), item.path.c_str(),
                        sidName(ace.sid).c_str(), folder.c_str());
  }
  return base::Ok();
}

// The path itself (or the folder it will be made in) and what a link leads
// to; with above, also every folder above each of them.
base::Status checkPath(const Protected& item, const SecurityReader& read, const std::string& extra,
                       std::vector<std::string>& unchecked, int links, bool withAbove) {
  if (links > kMaxLinks) {
    return base::Errorf("%s %s: more than %d links on the way", item.what.c_str(), item.path.c_str(), kMaxLinks);
  }
  // A path not made yet is judged by the folder it will be made in: whoever
  // may write that folder may make it first.
  Protected at = item;
  auto sd = read(at.path);
  while (!sd && sd.error().Is(base::ErrorKind::NotExist)) {
    at = Protected{"folder", above(at.path)};
    if (at.path.empty()) return base::Ok();  // nothing of it exists
    sd = read(at.path);
  }
  if (!sd) return sd.error();
  if (!*sd) {
    unchecked.push_back(at.path);
    return base::Ok();
  }
  if (base::Status st = CheckSecurity(at.what, at.path, **sd, extra); !st) return st;
  // A link is only as safe as what it leads to.
  if ((*sd)->link) {
    if ((*sd)->target.empty()) {
      return base::Errorf("%s %s is a link whose target could not be read", at.what.c_str(), at.path.c_str());
    }
    if (base::Status st = checkPath(Protected{at.what, (*sd)->target}, read, extra, unchecked, links + 1, withAbove);
        !st) {
      return st;
    }
  }
  if (!withAbove) return base::Ok();
  // Every folder above, up to the root: write on one lets a user swap the
  // path below it for one of their own.
  for (std::string folder = above(at.path); !folder.empty(); folder = above(folder)) {
    auto up = read(folder);
    if (!up && up.error().Is(base::ErrorKind::NotExist)) continue;  // gone since: the path is checked again later
    if (!up) return up.error();
    if (!*up) {
      unchecked.push_back(folder);
      continue;
    }
    if (base::Status st = checkAbove(at, folder, **up, extra); !st) return st;
    if ((*up)->link) {
      if ((*up)->target.empty()) {
        return base::Errorf("folder %s above %s %s is a link whose target could not be read", folder.c_str(),
                            at.what.c_str(), at.path.c_str());
      }
      if (base::Status st = checkPath(Protected{"folder", (*up)->target}, read, extra, unchecked, links + 1, true);
          !st) {
        return st;
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::Status CheckSecurity(const std::string& what, const std::string& path, const SecurityInfo& sd,
                           const std::string& extraTrusted) {
  // The owner may always change the DACL, so an owner outside the trusted
  // accounts is as bad as a write grant, and one nobody can name may be
  // anyone.
  if (sd.owner.empty()) {
    return base::Errorf("%s %s has no owner that could be read", what.c_str(), path.c_str());
  }
  if (!trusted(sd.owner, extraTrusted)) {
    return base::Errorf("%s %s is owned by %s, not by SYSTEM or Administrators", what.c_str(), path.c_str(),
                        sidName(sd.owner).c_str());
  }
  if (!sd.hasDacl) {
    return base::Errorf("%s %s can be written by everyone (no access control list)", what.c_str(),
                        path.c_str());
  }
  for (const Ace& ace : sd.dacl) {
    // A deny entry only takes away. One meant for children does not apply
    // here, but on a folder it does to every file the service makes in it.
    if (!ace.allow || (ace.inheritOnly && !sd.folder) || (ace.mask & kWriteRights) == 0) continue;
    // CREATOR OWNER stands for whoever makes the child: the service.
    if (ace.inheritOnly && ace.sid == kSidCreatorOwner) continue;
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
    if (!cfg->DriftFile.empty()) out.push_back({"drift file", cfg->DriftFile});
    // What NTS believes, where an nts source uses it.
    const bool nts = std::any_of(cfg->Sources.begin(), cfg->Sources.end(), [](const auto& s) { return s.NTS; });
    if (nts && !cfg->NTSTrustedCerts.empty()) {
      out.push_back({"trusted certificates", cfg->NTSTrustedCerts});
      // A folder of them: each file in it is a trust anchor of its own.
      std::error_code ec;
      const std::filesystem::path dir(std::u8string(cfg->NTSTrustedCerts.begin(), cfg->NTSTrustedCerts.end()));
      if (std::filesystem::is_directory(dir, ec)) {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
          const std::u8string name = entry.path().filename().u8string();
          files.push_back(base::JoinPath(cfg->NTSTrustedCerts, std::string(name.begin(), name.end())));
        }
        std::sort(files.begin(), files.end());
        for (const std::string& f : files) out.push_back({"trusted certificates", f});
      }
    }
    if (nts && !cfg->NTSDumpDir.empty()) out.push_back({"NTS dump folder", cfg->NTSDumpDir});
    // Whoever writes a key file chooses which replies are believed.
    for (const config::Source& src : cfg->Sources) {
      if (!src.KeyFile.empty()) out.push_back({"key file", src.KeyFile});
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

base::Status CheckTrustedPath(const Protected& item, const SecurityReader& read,
                              const std::string& extraTrusted, std::vector<std::string>& unchecked) {
  return checkPath(item, read, extraTrusted, unchecked, 0, true);
}

base::Result<std::vector<std::string>> CheckPermissions(const std::vector<Protected>& items,
                                                       const SecurityReader& read,
                                                       const std::string& extraTrusted) {
  // The folders above are shared by most items: each is read once.
  std::map<std::string, base::Result<std::optional<SecurityInfo>>> seen;
  const SecurityReader once = [&](const std::string& path) {
    auto it = seen.find(path);
    if (it == seen.end()) it = seen.emplace(path, read(path)).first;
    return it->second;
  };
  // First what each item is itself, so that the refusal names the file or
  // folder at fault rather than the path below it; then the folders above.
  std::vector<std::string> unchecked;
  for (const Protected& item : items) {
    if (base::Status st = checkPath(item, once, extraTrusted, unchecked, 0, false); !st) return st.error();
  }
  unchecked.clear();
  for (const Protected& item : items) {
    if (base::Status st = CheckTrustedPath(item, once, extraTrusted, unchecked); !st) return st.error();
  }
  // Each path once, in the order first met.
  std::vector<std::string> unique;
  for (const std::string& p : unchecked) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  }
  return unique;
}

base::Result<std::vector<std::string>> CheckSystemPath(const std::string& what, const std::string& path) {
  return CheckPermissions({Protected{what, path}}, SystemSecurityReader(), CurrentUserSid());
}

}  // namespace horolin::service
