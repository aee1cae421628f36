// What an nts source keeps across restarts (ntsdumpdir): its keys, its
// cookies, the NTP endpoint and the time of its key exchange, as a small text
// file named after the source. The folder is made readable by its owner
// alone (on Windows: by Administrators and SYSTEM, its files inheriting
// that), since the file holds keys.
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

// Makes dir if it does not exist, and private (dump_posix.cpp, dump_windows.cpp).
base::Status MakePrivateDir(const std::string& dir);

}  // namespace horolin::nts
