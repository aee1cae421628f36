// Who may change what the service runs from and decides by. The service
// runs as SYSTEM: whoever can write its executable, its configuration, the
// certificates it trusts, the state it keeps, or a folder it writes a file
// into, can make it run or believe what they like. Each of those paths must
// be owned by SYSTEM, Administrators (or TrustedInstaller, or the account
// that runs the check) and grant no one else the right to write it; a path
// that does not exist yet is judged by the folder it will be made in; a
// link is judged itself and by its target; and no folder above a path may
// let anyone else rename or replace what it holds. The check is portable
// over a model of the security descriptor; permissions_windows.cpp reads
// the real one.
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
// Rights on a folder above a path that let a holder rename or replace what
// the folder holds: delete a child, write the DACL, take ownership, generic
// all. (Adding a file or a subfolder does not touch one that exists; a
// volume's root lets Authenticated Users add folders by default.)
inline constexpr std::uint32_t kReplaceChildRights = 0x00000040 | 0x00040000 | 0x00080000 | 0x10000000;
// Delete: on a folder above a path, lets a holder rename the folder and put
// another in its place (not on a volume's root, which cannot be renamed).
inline constexpr std::uint32_t kDeleteRight = 0x00010000;

struct Ace {
  bool allow = true;
  std::string sid;
  std::uint32_t mask = 0;
  bool inheritOnly = false;  // applies to children only, not to this object
};

struct SecurityInfo {
  std::string owner;      // SID; empty when not known, which is refused
  bool hasDacl = true;    // false: a null DACL, which grants everyone everything
  std::vector<Ace> dacl;  // in order
  // A folder: its inherit-only entries count too, since the files the
  // service makes in it get them.
  bool folder = false;
  // A symbolic link, junction or mount point, read itself rather than
  // followed; target is where it leads (absolute), empty when not known.
  bool link = false;
  std::string target;
};

// The security of a path itself (a link is not followed); nothing when the
// system keeps none for it; NotExist when there is no such path.
using SecurityReader = std::function<base::Result<std::optional<SecurityInfo>>(const std::string& path)>;

// The reader of this build (nothing at all off Windows) and the SID of the
// account this process runs as (empty off Windows).
SecurityReader SystemSecurityReader();
std::string CurrentUserSid();

// Fails with the reason when sd lets anyone but the trusted accounts (the
// well-known ones above and extraTrusted) write path, or is owned by
// someone else or by nobody known: "<what> <path> can be written by <who>",
// "<what> <path> is owned by <who>, not by SYSTEM or Administrators" or
// "<what> <path> has no owner that could be read". Entries meant only for
// children count on a folder (sd.folder).
base::Status CheckSecurity(const std::string& what, const std::string& path, const SecurityInfo& sd,
                           const std::string& extraTrusted);

// One file or folder to check, and what it is for the message.
struct Protected {
  std::string what;  // "executable", "configuration file", "folder", ...
  std::string path;
};

// Everything the service trusts: the executable and its folder, the
// configuration file and its folder, and when cfg is given the trusted
// certificates (ntstrustedcerts, and each file in it when it is a folder),
// the drift file, the NTS dump folder, the
// key files of the sources and the folder of every output file (log,
// drift, status, metrics).
std::vector<Protected> ServiceFiles(const std::string& exePath, const std::string& configPath,
                                    const config::Config* cfg);

// Checks one trusted path: the path itself (or, when it does not exist, the
// nearest folder above that does, where it will be made), the target of a
// link, and every folder above up to the volume's root for who may rename
// or replace it. Paths the system keeps no security information for are
// added to unchecked, to be told in one WARN.
base::Status CheckTrustedPath(const Protected& item, const SecurityReader& read,
                              const std::string& extraTrusted, std::vector<std::string>& unchecked);

// Checks each item (CheckTrustedPath); the first refusal ends it. Paths for
// which the system keeps no security information are returned.
base::Result<std::vector<std::string>> CheckPermissions(const std::vector<Protected>& items,
                                                       const SecurityReader& read,
                                                       const std::string& extraTrusted);

// One path checked against this system's security as the service checks
// its own files (SystemSecurityReader, CurrentUserSid); for a file read
// later than the start, such as a key file.
base::Result<std::vector<std::string>> CheckSystemPath(const std::string& what, const std::string& path);

}  // namespace horolin::service
