// The system's half of DialTCP over BSD sockets.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/nts/sockaddr.h"
#include "internal/nts/tcp_sys.h"

namespace horolin::nts::sys {

namespace {

int fdOf(Socket s) { return static_cast<int>(s); }

}  // namespace

base::Result<Socket> StartConnect(const IP16& ip, std::uint16_t port, bool& pending) {
  sockaddr_storage ss{};
  const auto len = static_cast<socklen_t>(sockaddrs::toSockaddr(ip, port, ss));
  // Setting both flags at creation leaves no moment when a child process could inherit the
  // descriptor, and makes the connect below return at once.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SocketError("socket", errno);
  pending = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return SocketError("connect", err);
    }
    pending = true;
  }
  return Socket{fd};
}

int ConnectError(Socket s) {
  int err = 0;
  socklen_t el = sizeof err;
  // If the query itself fails, its errno stands in for the result, so 0 still means connected.
  if (::getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
  return err;
}

base::Result<bool> WaitReady(Socket s, Ready what, base::Duration wait, const char* op) {
  // Connect shares POLLOUT with Write, since a socket becomes writable when its connect completes.
  pollfd p{fdOf(s), static_cast<short>(what == Ready::Read ? POLLIN : POLLOUT), 0};
  // Rounds up to whole milliseconds: 0.3 ms becomes 1. Cut down to 0, poll would return at once
  // and the Waiter would spin until its deadline.
  const int r = ::poll(&p, 1, static_cast<int>((wait + base::Millisecond - 1) / base::Millisecond));
  if (r < 0 && errno != EINTR) return SocketError(op, errno);
  // An interrupted poll counts as not ready, and the caller's loop goes round again. An error or
  // hang-up on the socket counts as ready, so the next call on it reports the cause.
  return r > 0;
}

base::Result<std::optional<std::size_t>> Receive(Socket s, std::uint8_t* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fdOf(s), buf, len, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return SocketError("read", errno);
  }
}

base::Result<std::optional<std::size_t>> Send(Socket s, const std::uint8_t* data, std::size_t len) {
  for (;;) {
    // With MSG_NOSIGNAL, writing to a connection the peer has closed gives EPIPE instead of a
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fdOf(s), data, len, MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return SocketError("write", errno);
  }
}

void Close(Socket s) { ::close(fdOf(s)); }

}  // namespace horolin::nts::sys
