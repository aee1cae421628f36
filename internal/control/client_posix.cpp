/*
 * Carries the control channel over a non-blocking Unix stream socket. Dial hands the descriptor to
 * a SocketConnection and completes the connect; Write and ReadAll then wait in await before each
 * transfer, so a single deadline bounds the whole exchange.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/clock.h"
#include "internal/control/client.h"
#include "internal/control/protocol.h"

namespace horolin::control {

namespace {

base::Error sysError(const std::string& what, int err) {
  const base::ErrorKind kind =
      err == ENOENT || err == ECONNREFUSED ? base::ErrorKind::NotExist : base::ErrorKind::Other;
  return base::Error(what + ": " + std::strerror(err), kind, err);
}

class SocketConnection final : public Connection {
 public:
  SocketConnection(int fd, base::Instant deadline)
      : fd_(fd), deadline_(deadline), clock_(base::SystemClock()) {}
  ~SocketConnection() override { ::close(fd_); }

  // Waits until the socket is ready for events or the deadline passes.
  base::Status await(short events) {
    for (;;) {
      const base::Duration left = deadline_ - clock_->Now();
      if (left <= 0) return base::Error("control channel: no reply in time", base::ErrorKind::Timeout);
      pollfd p{fd_, events, 0};
      // The division cuts to whole milliseconds, so 0.4 ms left would give 0 and spin; adding 1
      // makes it wait. After a timeout or EINTR the loop works out the time left afresh.
      const int n = ::poll(&p, 1, static_cast<int>(left / base::Millisecond) + 1);
      if (n > 0) return base::Ok();
      if (n < 0 && errno != EINTR) return sysError("poll", errno);
    }
  }

  base::Status Write(std::string_view data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (auto st = await(POLLOUT); !st) return st;
      // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
      // process. A short send advances sent, and the loop sends the rest.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return sysError("send", errno);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return base::Ok();
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  base::Result<std::string> ReadAll(std::size_t limit) override {
    std::string reply;
    char buf[4096];
    for (;;) {
      if (auto st = await(POLLIN); !st) return st.error();
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return reply;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == ECONNRESET) return reply;  // the server closed before reading all we sent
        return sysError("recv", errno);
      }
      const std::string_view got(buf, static_cast<std::size_t>(n));
      const std::size_t end = got.find(kReplyEnd);
      // Without the end mark, end is npos and substr takes the whole chunk; with it, the mark and
      // what follows are dropped.
      reply.append(got.substr(0, end));
      // Tested after appending: a reply of exactly limit bytes passes, a longer one fails without
      // returning its text.
      if (reply.size() > limit) return base::Errorf("control channel: reply too long");
      if (end != std::string_view::npos) return reply;
    }
  }

 private:
  const int fd_;
  const base::Instant deadline_;
  const std::shared_ptr<base::Clock> clock_;
};

}  // namespace

base::Result<std::unique_ptr<Connection>> Dial(const std::string& path, base::Instant deadline) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which keeps a terminating zero from the cleared
  // struct.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    return base::Errorf("control socket path %s: empty or too long", path.c_str());
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", errno);
  // From here conn owns fd, so each early return below closes it.
  auto conn = std::make_unique<SocketConnection>(fd, deadline);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno;
  // A full backlog answers EAGAIN at once: try again until the deadline.
  while (err == EAGAIN) {
    if (!base::SystemClock()->Now().Before(deadline)) {
      return base::Error("connect " + path + ": every place is taken", base::ErrorKind::Timeout);
    }
    base::SystemClock()->Sleep(10 * base::Millisecond, nullptr);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    err = rc == 0 ? 0 : errno;
  }
  // The socket turns writable once the pending connect ends, well or badly; SO_ERROR then replaces
  // err with the outcome, 0 for success.
  if (err == EINPROGRESS) {
    if (auto st = conn->await(POLLOUT); !st) return st.error();
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) return sysError("connect " + path, err);
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace horolin::control
