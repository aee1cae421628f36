/*
 * Provides an IPv4 UDP socket on Winsock behind the BoundSocket interface. BindUDP starts Winsock,
 * binds, and hands the socket to a WinSocket, whose destructor closes it. ReceiveFrom waits with a
 * timeout and fills in a PeerAddr, which SendTo takes as the destination of a reply. Failures come
 * back as results carrying the system's error text.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "tools/ntpserver/udp.h"

namespace horolin::tools {

namespace {

// Socket calls fail until WSAStartup has run, so BindUDP calls this first; call_once keeps
// repeated or concurrent binds to one startup.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsaText() { return base::SystemErrorText(WSAGetLastError()); }

class WinSocket final : public BoundSocket {
 public:
  explicit WinSocket(SOCKET s) : s_(s) {}
  ~WinSocket() override { ::closesocket(s_); }

  base::Result<std::size_t> ReceiveFrom(std::uint8_t* buf, std::size_t len, PeerAddr& from,
                                        int timeoutMs) override {
    // Stays 0 on a timeout or reset. An empty datagram also returns 0 bytes but sets the length,
    // so this tells them apart.
    from.len = 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument, so 0 is fine here.
    const int r = ::select(0, &set, nullptr, nullptr, &tv);
    if (r == 0) return std::size_t{0};
    if (r == SOCKET_ERROR) return base::Errorf("select: %s", wsaText().c_str());
    int sl = sizeof from.storage;
    const int n = ::recvfrom(s_, reinterpret_cast<char*>(buf), static_cast<int>(len), 0,
                             reinterpret_cast<sockaddr*>(from.storage), &sl);
    if (n == SOCKET_ERROR) {
      // A client's port that went away is reported here as a reset; not ours.
      if (WSAGetLastError() == WSAECONNRESET) return std::size_t{0};
      return base::Errorf("recvfrom: %s", wsaText().c_str());
    }
    from.len = sl;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(from.storage);
    // The address is in network order, so its bytes print left to right as a dotted quad; the port
    // needs ntohs.
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    from.text = base::Sprintf("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], ntohs(sin->sin_port));
    return static_cast<std::size_t>(n);
  }

  base::Status SendTo(const std::uint8_t* data, std::size_t len, const PeerAddr& to) override {
    const int n = ::sendto(s_, reinterpret_cast<const char*>(data), static_cast<int>(len), 0,
                           reinterpret_cast<const sockaddr*>(to.storage), to.len);
    if (n == SOCKET_ERROR) return base::Errorf("sendto: %s", wsaText().c_str());
    return base::Ok();
  }

 private:
  const SOCKET s_;
};

}  // namespace

base::Result<std::unique_ptr<BoundSocket>> BindUDP(const std::string& ip, std::uint16_t port) {
  startWinsock();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) {
    return base::Errorf("bad IPv4 address %s", ip.c_str());
  }
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::Errorf("socket: %s", wsaText().c_str());
  if (::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == SOCKET_ERROR) {
    // Read the error before closesocket, which can overwrite it.
    const std::string why = wsaText();
    ::closesocket(s);
    return base::Errorf("bind %s:%u: %s", ip.c_str(), port, why.c_str());
  }
  return std::unique_ptr<BoundSocket>(std::make_unique<WinSocket>(s));
}

}  // namespace horolin::tools
