// A source's key file, read when the engine starts and again by a reload:
// it must be readable by the daemon's account alone, as ssh treats a
// private key. Natively: a regular file owned by the daemon's user, with no
// access for group or others. On Windows: owned by SYSTEM, Administrators
// or the daemon's account, writable by no one else and in folders no one
// else may change (the check of the service's other trusted files), and
// readable by no one else either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/keys/keys.h"
#include "internal/service/permissions.h"

namespace horolin::keys {

// The largest key file read.
inline constexpr std::size_t kMaxKeyFile = 1 << 20;

struct Loaded {
  Key key;
  // What was not checked (a file system that keeps no permissions), one
  // text each, for the log.
  std::vector<std::string> warnings;
};

// The key of path that a source with key id (0: none given) uses. Every
// failure names the file: "keyfile PATH: ...", "keyfile PATH holds ...".
base::Result<Loaded> LoadKey(const std::string& path, std::uint32_t id);

// The text of path when nobody but the daemon's account may read or change
// it (keyfile_posix.cpp, keyfile_windows.cpp); otherwise why not.
base::Result<std::string> ReadPrivateFile(const std::string& path, std::vector<std::string>& warnings);

// Fails when the Windows security descriptor sd lets anyone but SYSTEM,
// Administrators, TrustedInstaller and user read path (its owner and its
// writers are checked by service::CheckSecurity).
base::Status CheckReaders(const std::string& path, const service::SecurityInfo& sd, const std::string& user);

}  // namespace horolin::keys
