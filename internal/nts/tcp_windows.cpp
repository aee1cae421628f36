// The system's half of DialTCP over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "internal/nts/sockaddr.h"
#include "internal/nts/tcp_sys.h"

namespace horolin::nts::sys {

namespace {

// Winsock must be started before any other socket call. StartConnect is where sockets come from,
// so the other functions here need not call this.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET socketOf(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

base::Result<Socket> StartConnect(const IP16& ip, std::uint16_t port, bool& pending) {
  startWinsock();
  sockaddr_storage ss{};
  const int len = sockaddrs::toSockaddr(ip, port, ss);
  const SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return SocketError("socket", WSAGetLastError());
  u_long nonBlocking = 1;
  // Done before the connect, which would otherwise block past the deadline and the cancellation.
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    // Read before closesocket, which may replace the last error.
    const int err = WSAGetLastError();
    ::closesocket(s);
    return SocketError("socket", err);
  }
  pending = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    // Winsock reports a connect still in progress as WSAEWOULDBLOCK, where BSD sockets say
    // EINPROGRESS.
    if (err != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return SocketError("connect", err);
    }
    pending = true;
  }
  return static_cast<Socket>(s);
}

int ConnectError(Socket s) {
  int err = 0;
  int el = sizeof err;
  if (::getsockopt(socketOf(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el) != 0) {
    err = WSAGetLastError();
  }
  return err;
}

base::Result<bool> WaitReady(Socket s, Ready what, base::Duration wait, const char* op) {
  // Rounds up to whole microseconds, so a tiny remainder does not become a zero timeout that makes
  // select return at once. A 100 ms slice gives tv_sec 0 and tv_usec 100000.
  const base::Duration us = (wait + base::Microsecond - 1) / base::Microsecond;
  timeval tv{};
  tv.tv_sec = static_cast<long>(us / 1000000);
  tv.tv_usec = static_cast<long>(us % 1000000);
  // The sets are filled anew on each call because select overwrites them with its result.
  fd_set rw, ex;
  FD_ZERO(&rw);
  FD_SET(socketOf(s), &rw);
  FD_ZERO(&ex);
  FD_SET(socketOf(s), &ex);
  // A failed connect shows in the except set.
  const bool forRead = what == Ready::Read;
  // The one set rw serves as the read set or the write set; Connect waits on the write set and the
  // except set together. Winsock ignores the first argument.
  const int r = ::select(0, forRead ? &rw : nullptr, forRead ? nullptr : &rw,
                         what == Ready::Connect ? &ex : nullptr, &tv);
  if (r == SOCKET_ERROR) return SocketError(op, WSAGetLastError());
  // True for a failed connect as well, so the caller must still ask ConnectError.
  return r > 0;
}

base::Result<std::optional<std::size_t>> Receive(Socket s, std::uint8_t* buf, std::size_t len) {
  const int n = ::recv(socketOf(s), reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
  // A count of 0 is passed on as a value, the end of the stream, and is distinct from the empty
  // optional below.
  if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return SocketError("read", err);
}

base::Result<std::optional<std::size_t>> Send(Socket s, const std::uint8_t* data, std::size_t len) {
  const int n = ::send(socketOf(s), reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
  if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return SocketError("write", err);
}

void Close(Socket s) { ::closesocket(socketOf(s)); }

}  // namespace horolin::nts::sys
