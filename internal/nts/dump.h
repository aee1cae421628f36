// What an nts source keeps across restarts (ntsdumpdir): its keys, its
// cookies, the NTP endpoint and the time of its key exchange, as a small text
// file named after the source. The folder is made readable by its owner
// alone (on Windows: by Administrators and SYSTEM, its files inheriting
// that), since the file holds keys; a file is believed only when nobody else
// could have written it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/nts/siv.h"

namespace horolin::nts {

struct Dump {
  std::string name;  // the configured host name
  std::string ke;    // the key exchange's host:port
  std::string ntp;   // the NTP endpoint, ip:port
  // The NTP server as the key exchange named it (host:port); empty when it
  // named none and the endpoint is the key exchange's own address.
  std::string server;
  std::int64_t keUnixNanos = 0;
  SIVKey c2s{};
  SIVKey s2c{};
  std::vector<Bytes> cookies;
};

std::string EncodeDump(const Dump& d);
// Fails on anything but what EncodeDump writes.
base::Result<Dump> DecodeDump(std::string_view text);

// The file for a source of this name and address: letters, digits, "." and
// "-" kept, everything else "_".
std::string DumpFileName(std::string_view name, std::string_view address);

// Makes dir if it does not exist, and private (dump_posix.cpp,
// dump_windows.cpp): created without following a link, owned by this
// process's account (natively its user, mode 0700; on Windows SYSTEM and
// Administrators, with an access list of theirs alone). A folder that
// exists is used only when its owner is trusted, it is no link, and nobody
// else owns or may write a file in it; otherwise the reason is returned
// and the folder must not be used.
base::Status MakePrivateDir(const std::string& dir);

// The whole of path, at most limit bytes, when it is a regular file, no
// link, owned by this process's account (or root, SYSTEM, Administrators)
// and writable by nobody else; otherwise why not.
base::Result<std::string> ReadPrivateFile(const std::string& path, std::size_t limit);

// Writes a dump file into a folder MakePrivateDir made: whole or not at all
// (base::WriteFileAtomic), and on Windows with the folder's access list set
// on it before it takes its name, whatever it would have inherited.
base::Status WritePrivateFile(const std::string& path, std::string_view data);

// The largest dump EncodeDump writes, with room to spare.
inline constexpr std::size_t kMaxDumpSize = 64 * 1024;

}  // namespace horolin::nts
