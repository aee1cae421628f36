// TCP over Winsock, non-blocking, each wait sliced so that a fired
// cancellation is seen within a slice.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "internal/base/io.h"
#include "internal/nts/stream.h"

namespace horolin::nts {

namespace {

constexpr base::Duration kSlice = 100 * base::Millisecond;

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

bool isV4(const IP16& ip) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

base::Error sockError(const char* op, int code) {
  return base::Error(base::Sprintf("%s: %s", op, base::SystemErrorText(code).c_str()),
                     base::ErrorKind::Other, code);
}

class Waiter {
 public:
  Waiter(base::Instant deadline, std::shared_ptr<base::Clock> clock, base::Cancellation cancel)
      : deadline_(deadline), clock_(std::move(clock)), cancel_(std::move(cancel)) {}

  // forConnect also wakes on a failed connect (the except set).
  base::Status Wait(SOCKET s, bool forRead, bool forConnect, const char* op) {
    for (;;) {
      if (cancel_.Cancelled()) return base::Error(base::Sprintf("%s: cancelled", op), base::ErrorKind::Cancelled);
      const base::Duration left = deadline_ - clock_->Now();
      if (left <= 0) return base::Error(base::Sprintf("%s: i/o timeout", op), base::ErrorKind::Timeout);
      const base::Duration wait = left < kSlice ? left : kSlice;
      const base::Duration us = (wait + base::Microsecond - 1) / base::Microsecond;
      timeval tv{};
      tv.tv_sec = static_cast<long>(us / 1000000);
      tv.tv_usec = static_cast<long>(us % 1000000);
      fd_set rw, ex;
      FD_ZERO(&rw);
      FD_SET(s, &rw);
      FD_ZERO(&ex);
      FD_SET(s, &ex);
      const int r = ::select(0, forRead ? &rw : nullptr, forRead ? nullptr : &rw,
                             forConnect ? &ex : nullptr, &tv);
      if (r > 0) return base::Ok();
      if (r == SOCKET_ERROR) return sockError(op, WSAGetLastError());
    }
  }

 private:
  const base::Instant deadline_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Cancellation cancel_;
};

class WinStream final : public Stream {
 public:
  WinStream(SOCKET s, Waiter waiter) : s_(s), waiter_(std::move(waiter)) {}
  ~WinStream() override { ::closesocket(s_); }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    for (;;) {
      const int n = ::recv(s_, reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
      if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return sockError("read", err);
      if (auto st = waiter_.Wait(s_, true, false, "read"); !st) return st.error();
    }
  }

  base::Result<std::size_t> Write(const std::uint8_t* data, std::size_t len) override {
    for (;;) {
      const int n = ::send(s_, reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
      if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return sockError("write", err);
      if (auto st = waiter_.Wait(s_, false, false, "write"); !st) return st.error();
    }
  }

 private:
  const SOCKET s_;
  Waiter waiter_;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> DialTCP(const IP16& ip, std::uint16_t port,
                                              base::Instant deadline,
                                              std::shared_ptr<base::Clock> clock,
                                              const base::Cancellation& cancel) {
  startWinsock();
  sockaddr_storage ss{};
  int len = 0;
  if (isV4(ip)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, &ip[12], 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  const SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return sockError("socket", WSAGetLastError());
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    ::closesocket(s);
    return sockError("socket", err);
  }
  Waiter waiter(deadline, std::move(clock), cancel);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return sockError("connect", err);
    }
    if (auto st = waiter.Wait(s, false, true, "connect"); !st) {
      ::closesocket(s);
      return st.error();
    }
    int soErr = 0;
    int el = sizeof soErr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &el) != 0) {
      soErr = WSAGetLastError();
    }
    if (soErr != 0) {
      ::closesocket(s);
      return sockError("connect", soErr);
    }
  }
  return std::unique_ptr<Stream>(std::make_unique<WinStream>(s, std::move(waiter)));
}

}  // namespace horolin::nts
