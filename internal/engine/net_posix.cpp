// BSD sockets and getaddrinfo behind the network and resolver seams.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/io.h"
#include "internal/engine/lookup.h"
#include "internal/engine/net.h"
#include "internal/engine/sockaddr.h"

namespace horolin::engine {

namespace {

using sockaddrs::fromSockaddr;
using sockaddrs::toSockaddr;

class PosixConn final : public UDPConn {
 public:
  PosixConn(int fd, UDPEndpoint remote, std::shared_ptr<base::Clock> clock)
      : fd_(fd), remote_(remote), clock_(std::move(clock)) {}
  ~PosixConn() override { ::close(fd_); }

  void SetDeadline(base::Instant deadline) override { deadline_ = deadline; }

  base::Status Write(const std::uint8_t* data, std::size_t len) override {
    if (auto st = waitFor(POLLOUT, "write"); !st) return st;
    const ssize_t n = ::send(fd_, data, len, 0);
    if (n < 0) return opError("write", base::SystemErrorText(errno), errno);
    return base::Ok();
  }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (auto st = waitFor(POLLIN, "read"); !st) return st.error();
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n < 0) return opError("read", base::SystemErrorText(errno), errno);
    return static_cast<std::size_t>(n);
  }

 private:
  base::Error opError(const char* op, const std::string& why, int code,
                      base::ErrorKind kind = base::ErrorKind::Other) {
    std::string local = "?";
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    UDPEndpoint ep;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0 &&
        fromSockaddr(reinterpret_cast<sockaddr*>(&ss), ep)) {
      local = ep.String();
    }
    return base::Error(base::Sprintf("%s udp %s->%s: %s", op, local.c_str(),
                                     remote_.String().c_str(), why.c_str()),
                       kind, code);
  }

  // Waits until the socket is ready or the deadline has passed.
  base::Status waitFor(short events, const char* op) {
    for (;;) {
      int timeoutMs = -1;
      if (!deadline_.IsZero()) {
        const base::Duration left = deadline_ - clock_->Now();
        if (left <= 0) return opError(op, "i/o timeout", 0, base::ErrorKind::Timeout);
        timeoutMs = static_cast<int>((left + base::Millisecond - 1) / base::Millisecond);
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, timeoutMs);
      if (r > 0) return base::Ok();
      if (r < 0 && errno != EINTR) return opError(op, base::SystemErrorText(errno), errno);
    }
  }

  const int fd_;
  const UDPEndpoint remote_;
  const std::shared_ptr<base::Clock> clock_;
  base::Instant deadline_;
};

class PosixNetwork final : public Network {
 public:
  explicit PosixNetwork(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  base::Result<std::unique_ptr<UDPConn>> DialUDP(const UDPEndpoint& remote) override {
    sockaddr_storage ss;
    const auto len = static_cast<socklen_t>(toSockaddr(remote, ss));
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return base::Error("socket: " + base::SystemErrorText(errno), base::ErrorKind::Other, errno);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Error("connect: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
    return std::unique_ptr<UDPConn>(std::make_unique<PosixConn>(fd, remote, clock_));
  }

 private:
  const std::shared_ptr<base::Clock> clock_;
};

base::Result<std::vector<IPAddr>> getaddrinfoLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
    return base::Errorf("lookup %s: %s", host.c_str(), why);
  }
  std::vector<IPAddr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UDPEndpoint ep;
    if (ai->ai_addr != nullptr && fromSockaddr(ai->ai_addr, ep)) out.push_back(ep.ip);
  }
  ::freeaddrinfo(res);
  return out;
}

class PosixResolver final : public Resolver {
 public:
  base::Result<std::vector<IPAddr>> LookupIP(const base::Cancellation& cancel,
                                             const std::string& host) override {
    return LookupAbandonable(cancel, host, getaddrinfoLookup);
  }
};

}  // namespace

std::shared_ptr<Network> SystemNetwork(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<PosixNetwork>(std::move(clock));
}

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<PosixResolver>(); }

}  // namespace horolin::engine
