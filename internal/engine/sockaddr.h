// Conversions between UDPEndpoint and the socket address records. Shared by
// the BSD-socket and Winsock units, which include their own socket headers
// before this one; nothing portable includes it.
#pragma once

#include <cstdint>
#include <cstring>

#include "internal/engine/net.h"

namespace horolin::engine::sockaddrs {

inline int toSockaddr(const UDPEndpoint& ep, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ep.ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    std::memcpy(&sin->sin_addr, &ep.ip.bytes[12], 4);
    return static_cast<int>(sizeof(sockaddr_in));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ep.port);
  std::memcpy(&sin6->sin6_addr, ep.ip.bytes.data(), 16);
  return static_cast<int>(sizeof(sockaddr_in6));
}

inline bool fromSockaddr(const sockaddr* sa, UDPEndpoint& ep) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    ep.ip = IPAddr::V4(b[0], b[1], b[2], b[3]);
    ep.port = ntohs(sin->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ep.ip.bytes.data(), &sin6->sin6_addr, 16);
    ep.port = ntohs(sin6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace horolin::engine::sockaddrs
