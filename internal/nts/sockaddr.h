// A 16-byte address (IPv4 in its IPv4-mapped form) and port as a socket
// address record. Shared by the BSD-socket and Winsock units, which include
// their own socket headers before this one; nothing portable includes it.
#pragma once

#include <cstdint>
#include <cstring>

#include "internal/nts/stream.h"

namespace horolin::nts::sockaddrs {

// The record's length in bytes.
inline int toSockaddr(const IP16& ip, std::uint16_t port, sockaddr_storage& ss) {
  static constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::memset(&ss, 0, sizeof ss);
  if (std::memcmp(ip.data(), kV4Prefix, sizeof kV4Prefix) == 0) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, &ip[12], 4);
    return static_cast<int>(sizeof(sockaddr_in));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  return static_cast<int>(sizeof(sockaddr_in6));
}

}  // namespace horolin::nts::sockaddrs
