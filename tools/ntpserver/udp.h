// The test server's sockets: one UDP socket bound to an address, answering
// whoever sent the last datagram. Platform code in udp_posix.cpp and
// udp_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace horolin::tools {

// Where a datagram came from; opaque to the caller.
struct PeerAddr {
  alignas(8) unsigned char storage[128] = {};
  int len = 0;
  std::string text;  // "ip:port" for the server's log lines
};

class BoundSocket {
 public:
  virtual ~BoundSocket() = default;
  // Waits at most timeoutMs for one datagram; 0 bytes and an empty from.len
  // when nothing came.
  virtual base::Result<std::size_t> ReceiveFrom(std::uint8_t* buf, std::size_t len, PeerAddr& from,
                                                int timeoutMs) = 0;
  virtual base::Status SendTo(const std::uint8_t* data, std::size_t len, const PeerAddr& to) = 0;
};

// Binds a literal IPv4 address and port (port 0: any free port).
base::Result<std::unique_ptr<BoundSocket>> BindUDP(const std::string& ip, std::uint16_t port);

}  // namespace horolin::tools
