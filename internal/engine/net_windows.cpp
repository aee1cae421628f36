// Winsock and GetAddrInfoW behind the network and resolver seams.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/engine/lookup.h"
#include "internal/engine/net.h"
#include "internal/engine/sockaddr.h"

namespace horolin::engine {

namespace {

using sockaddrs::fromSockaddr;
using sockaddrs::toSockaddr;

// Winsock is started once per process and never cleaned up: workers may
// still hold sockets when the process ends.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

class WinConn final : public UDPConn {
 public:
  WinConn(SOCKET s, UDPEndpoint remote, std::shared_ptr<base::Clock> clock)
      : s_(s), remote_(remote), clock_(std::move(clock)) {}
  ~WinConn() override { ::closesocket(s_); }

  void SetDeadline(base::Instant deadline) override { deadline_ = deadline; }

  base::Status Write(const std::uint8_t* data, std::size_t len) override {
    if (auto st = waitFor(false, "write"); !st) return st;
    const int n = ::send(s_, reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
    if (n == SOCKET_ERROR) return sockError("write", WSAGetLastError());
    return base::Ok();
  }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (auto st = waitFor(true, "read"); !st) return st.error();
    const int n = ::recv(s_, reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      // A datagram longer than buf: its first len bytes are there, as with a
      // POSIX socket, so the caller can judge (and skip) it.
      if (err == WSAEMSGSIZE) return len;
      return sockError("read", err);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  base::Error opError(const char* op, const std::string& why, int code,
                      base::ErrorKind kind = base::ErrorKind::Other) {
    std::string local = "?";
    sockaddr_storage ss{};
    int sl = sizeof ss;
    UDPEndpoint ep;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0 &&
        fromSockaddr(reinterpret_cast<sockaddr*>(&ss), ep)) {
      local = ep.String();
    }
    return base::Error(base::Sprintf("%s udp %s->%s: %s", op, local.c_str(),
                                     remote_.String().c_str(), why.c_str()),
                       kind, code);
  }
  base::Error sockError(const char* op, int code) {
    return opError(op, base::SystemErrorText(code), code);
  }

  base::Status waitFor(bool forRead, const char* op) {
    for (;;) {
      timeval tv{};
      timeval* ptv = nullptr;
      if (!deadline_.IsZero()) {
        const base::Duration left = deadline_ - clock_->Now();
        if (left <= 0) return opError(op, "i/o timeout", 0, base::ErrorKind::Timeout);
        const base::Duration us = (left + base::Microsecond - 1) / base::Microsecond;
        tv.tv_sec = static_cast<long>(us / 1000000);
        tv.tv_usec = static_cast<long>(us % 1000000);
        ptv = &tv;
      }
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s_, &set);
      const int r = ::select(0, forRead ? &set : nullptr, forRead ? nullptr : &set, nullptr, ptv);
      if (r > 0) return base::Ok();
      if (r == SOCKET_ERROR) return sockError(op, WSAGetLastError());
    }
  }

  const SOCKET s_;
  const UDPEndpoint remote_;
  const std::shared_ptr<base::Clock> clock_;
  base::Instant deadline_;
};

class WinNetwork final : public Network {
 public:
  explicit WinNetwork(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  base::Result<std::unique_ptr<UDPConn>> DialUDP(const UDPEndpoint& remote) override {
    startWinsock();
    sockaddr_storage ss;
    const int len = toSockaddr(remote, ss);
    const SOCKET s = ::socket(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
      const int err = WSAGetLastError();
      return base::Error("socket: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      ::closesocket(s);
      return base::Error("connect: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
    return std::unique_ptr<UDPConn>(std::make_unique<WinConn>(s, remote, clock_));
  }

 private:
  const std::shared_ptr<base::Clock> clock_;
};

base::Result<std::vector<IPAddr>> getAddrInfoLookup(const std::string& host) {
  startWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  const std::wstring wide = base::Widen(host);
  const int rc = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA)
                                ? std::string("no such host")
                                : base::SystemErrorText(rc);
    return base::Errorf("lookup %s: %s", host.c_str(), why.c_str());
  }
  std::vector<IPAddr> out;
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    UDPEndpoint ep;
    if (ai->ai_addr != nullptr && fromSockaddr(ai->ai_addr, ep)) out.push_back(ep.ip);
  }
  ::FreeAddrInfoW(res);
  return out;
}

class WinResolver final : public Resolver {
 public:
  base::Result<std::vector<IPAddr>> LookupIP(const base::Cancellation& cancel,
                                             const std::string& host) override {
    return LookupAbandonable(cancel, host, getAddrInfoLookup);
  }
};

}  // namespace

std::shared_ptr<Network> SystemNetwork(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<WinNetwork>(std::move(clock));
}

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<WinResolver>(); }

}  // namespace horolin::engine
