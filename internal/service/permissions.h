// Who may change what the service runs from. The service runs as SYSTEM:
// whoever can write its executable or configuration file, or a folder it
// writes a file into, can make it run what they like. Those files and
// folders must be owned by SYSTEM, Administrators (or TrustedInstaller, or
// the account that runs the check) and grant no one else the right to write
// them. The check is portable over a model of the security descriptor;
// permissions_windows.cpp reads the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace horolin::service {

// Well-known SIDs in their string form.
inline constexpr const char* kSidSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr const char* kSidCreatorOwner = "S-1-3-0";
inline constexpr const char* kSidOwnerRights = "S-1-3-4";

// Access rights that let a holder change a file, or add, replace or delete
// files in a folder, or change who may: write or append data (add a file or
// a subfolder), delete a child, delete, write the DACL, take ownership, and
// the generic write and all rights.
inline constexpr std::uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000040 | 0x00010000 |
                                              0x00040000 | 0x00080000 | 0x40000000 | 0x10000000;

struct Ace {
  bool allow = true;
  std::string sid;
  std::uint32_t mask = 0;
  bool inheritOnly = false;  // applies to children only, not to this object
};

struct SecurityInfo {
  std::string owner;      // SID; empty when not known
  bool hasDacl = true;    // false: a null DACL, which grants everyone everything
  std::vector<Ace> dacl;  // in order
};

// The security of a path; nothing when the system keeps none for it.
using SecurityReader = std::function<base::Result<std::optional<SecurityInfo>>(const std::string& path)>;

// The reader of this build (nothing at all off Windows) and the SID of the
// account this process runs as (empty off Windows).
SecurityReader SystemSecurityReader();
std::string CurrentUserSid();

// Fails with the reason when sd lets anyone but the trusted accounts (the
// well-known ones above and extraTrusted) write path, or is owned by
// someone else: "<what> <path> can be written by <who>" or "<what> <path>
// is owned by <who>".
base::Status CheckSecurity(const std::string& what, const std::string& path, const SecurityInfo& sd,
                           const std::string& extraTrusted);

// One file or folder to check, and what it is for the message.
struct Protected {
  std::string what;  // "executable", "configuration file", "folder"
  std::string path;
};

// What the service runs from: the executable and its folder, the
// configuration file and its folder, and the folder of every output file
// (log, drift, status, metrics) when cfg is given.
std::vector<Protected> ServiceFiles(const std::string& exePath, const std::string& configPath,
                                    const config::Config* cfg);

// Checks each item; the first refusal ends it. Items for which the system
// keeps no security information are returned, to be told in one WARN.
base::Result<std::vector<std::string>> CheckPermissions(const std::vector<Protected>& items,
                                                       const SecurityReader& read,
                                                       const std::string& extraTrusted);

}  // namespace horolin::service
