// TCP over BSD sockets, non-blocking, each wait sliced so that a fired
// cancellation is seen within a slice.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/io.h"
#include "internal/nts/stream.h"

namespace horolin::nts {

namespace {

constexpr base::Duration kSlice = 100 * base::Millisecond;

bool isV4(const IP16& ip) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

class Waiter {
 public:
  Waiter(base::Instant deadline, std::shared_ptr<base::Clock> clock, base::Cancellation cancel)
      : deadline_(deadline), clock_(std::move(clock)), cancel_(std::move(cancel)) {}

  base::Status Wait(int fd, short events, const char* op) {
    for (;;) {
      if (cancel_.Cancelled()) return base::Error(base::Sprintf("%s: cancelled", op), base::ErrorKind::Cancelled);
      const base::Duration left = deadline_ - clock_->Now();
      if (left <= 0) return base::Error(base::Sprintf("%s: i/o timeout", op), base::ErrorKind::Timeout);
      const base::Duration wait = left < kSlice ? left : kSlice;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>((wait + base::Millisecond - 1) / base::Millisecond));
      if (r > 0) return base::Ok();
      if (r < 0 && errno != EINTR) {
        return base::Error(base::Sprintf("%s: %s", op, base::SystemErrorText(errno).c_str()),
                           base::ErrorKind::Other, errno);
      }
    }
  }

 private:
  const base::Instant deadline_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Cancellation cancel_;
};

class PosixStream final : public Stream {
 public:
  PosixStream(int fd, Waiter waiter) : fd_(fd), waiter_(std::move(waiter)) {}
  ~PosixStream() override { ::close(fd_); }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read");
      if (auto st = waiter_.Wait(fd_, POLLIN, "read"); !st) return st.error();
    }
  }

  base::Result<std::size_t> Write(const std::uint8_t* data, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write");
      if (auto st = waiter_.Wait(fd_, POLLOUT, "write"); !st) return st.error();
    }
  }

 private:
  static base::Error sysError(const char* op) {
    const int err = errno;
    return base::Error(base::Sprintf("%s: %s", op, base::SystemErrorText(err).c_str()),
                       base::ErrorKind::Other, err);
  }
  const int fd_;
  Waiter waiter_;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> DialTCP(const IP16& ip, std::uint16_t port,
                                              base::Instant deadline,
                                              std::shared_ptr<base::Clock> clock,
                                              const base::Cancellation& cancel) {
  sockaddr_storage ss{};
  socklen_t len = 0;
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
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return base::Error("socket: " + base::SystemErrorText(errno), base::ErrorKind::Other, errno);
  }
  Waiter waiter(deadline, std::move(clock), cancel);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return base::Error("connect: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
    if (auto st = waiter.Wait(fd, POLLOUT, "connect"); !st) {
      ::close(fd);
      return st.error();
    }
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return base::Error("connect: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
  }
  return std::unique_ptr<Stream>(std::make_unique<PosixStream>(fd, std::move(waiter)));
}

}  // namespace horolin::nts
