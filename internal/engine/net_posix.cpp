// BSD sockets and getaddrinfo behind the network and resolver seams. On
// Linux a socket asks the kernel for software stamps of its datagrams
// (SO_TIMESTAMPING: sent and received; SO_TIMESTAMPNS: received only) and
// works as a plain socket where neither is offered.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef __linux__
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#endif

#include "internal/base/io.h"
#include "internal/engine/lookup.h"
#include "internal/engine/net.h"
#include "internal/engine/sockaddr.h"
#include "internal/engine/stamps.h"

namespace horolin::engine {

namespace {

using sockaddrs::fromSockaddr;
using sockaddrs::toSockaddr;

// What the kernel stamps on a socket.
enum class Stamps { None, Received, Both };

// Asks the kernel to stamp the socket's datagrams, as much as it offers.
Stamps enableStamps([[maybe_unused]] int fd) {
#ifdef __linux__
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE |
                    SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) return Stamps::Both;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0) return Stamps::Received;
#endif
  return Stamps::None;
}

// The kernel's stamp, a reading of the system's real-time clock, on clock:
// how long before now the stamp was taken, taken from clock's own reading.
// The engine's clock need not be the system's (the native daemon runs on a
// simulated clock, and a step of either moves one without the other), but
// an age is the same on both. Nothing for a stamp from the future or older
// than any exchange.
std::optional<base::Instant> onClock(base::Clock& clock, const timespec& stamp) {
  timespec now{};
  base::Instant here;
  if (!ReadBeside(
          clock, [](timespec& t) { return ::clock_gettime(CLOCK_REALTIME, &t) == 0; }, now, here)) {
    return std::nullopt;
  }
  const base::Duration age = (static_cast<base::Duration>(now.tv_sec) - stamp.tv_sec) * base::Second +
                             (now.tv_nsec - stamp.tv_nsec);
  if (age < 0 || age > 10 * base::Second) return std::nullopt;
  return here + (-age);
}

// The stamp among a message's control data, if any.
std::optional<timespec> stampOf([[maybe_unused]] msghdr& msg) {
#ifdef __linux__
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) return ts.ts[0];
    }
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return ts;
    }
  }
#endif
  return std::nullopt;
}

class PosixConn final : public UDPConn {
 public:
  PosixConn(int fd, UDPEndpoint remote, std::shared_ptr<base::Clock> clock, Stamps stamps)
      : fd_(fd), remote_(remote), clock_(std::move(clock)), stamps_(stamps) {}
  ~PosixConn() override { ::close(fd_); }

  void SetDeadline(base::Instant deadline) override { deadline_ = deadline; }

  base::Status Write(const std::uint8_t* data, std::size_t len) override {
    if (deadlinePassed()) return opError("write", "i/o timeout", 0, base::ErrorKind::Timeout);
    txStamp_.reset();
    // A datagram socket has room for one request at once; the wait is for
    // the socket whose buffer is full.
    for (;;) {
      const ssize_t n = ::send(fd_, data, len, MSG_DONTWAIT);
      if (n >= 0) return base::Ok();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return opError("write", base::SystemErrorText(errno), errno);
      }
      if (auto st = waitFor(POLLOUT, "write"); !st) return st;
    }
  }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    // Readable has just seen a datagram there: no wait is needed for it.
    const bool ready = std::exchange(readable_, false);
    if (!ready) {
      if (auto st = waitFor(POLLIN, "read"); !st) return st.error();
    }
    rxStamp_.reset();
    if (stamps_ == Stamps::None) {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      if (n < 0) return opError("read", base::SystemErrorText(errno), errno);
      return static_cast<std::size_t>(n);
    }
    const ssize_t n = receiveStamped(buf, len, 0, rxStamp_);
    if (n < 0) return opError("read", base::SystemErrorText(errno), errno);
    return static_cast<std::size_t>(n);
  }

  std::optional<base::Instant> ReceiveStamp() override { return rxStamp_; }

  std::optional<base::Instant> TransmitStamp() override {
    if (stamps_ == Stamps::Both && !txStamp_) takeErrorQueue();
    return txStamp_;
  }

  bool StampsArrivals() const override { return stamps_ != Stamps::None; }

  bool Readable() override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      // The request's stamp on the error queue is no datagram.
      if (r > 0 && (p.revents & (POLLIN | POLLERR)) == POLLERR && stamps_ == Stamps::Both &&
          takeErrorQueue()) {
        continue;
      }
      readable_ = r > 0 && (p.revents & POLLIN) != 0;
      return r > 0;
    }
  }

 private:
  // Reads what waits on the socket's error queue without blocking: the
  // kernel's stamp of what was sent, one message (a socket sends one
  // request); a caller that polls again finds any other. False when there
  // was nothing.
  bool takeErrorQueue() {
    std::uint8_t data[64];
    return receiveStamped(data, sizeof data, MSG_ERRQUEUE | MSG_DONTWAIT, txStamp_) >= 0;
  }

  // One recvmsg with room for the kernel's stamp, which goes into stamp.
  ssize_t receiveStamped(void* data, std::size_t len, int flags, std::optional<base::Instant>& stamp) {
    iovec iov{data, len};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, flags);
    if (n >= 0) {
      if (const auto ts = stampOf(msg)) stamp = onClock(*clock_, *ts);
    }
    return n;
  }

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

  bool deadlinePassed() { return !deadline_.IsZero() && deadline_ - clock_->Now() <= 0; }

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
      // A stamp of the request on the error queue wakes a wait for the
      // reply; a socket error is left for the call to report.
      if (r > 0 && (p.revents & (events | POLLERR)) == POLLERR && stamps_ == Stamps::Both &&
          takeErrorQueue()) {
        continue;
      }
      if (r > 0) return base::Ok();
      if (r < 0 && errno != EINTR) return opError(op, base::SystemErrorText(errno), errno);
    }
  }

  const int fd_;
  const UDPEndpoint remote_;
  const std::shared_ptr<base::Clock> clock_;
  const Stamps stamps_;
  base::Instant deadline_;
  std::optional<base::Instant> txStamp_;
  std::optional<base::Instant> rxStamp_;
  bool readable_ = false;  // Readable saw a datagram that no Read has taken yet
};

class PosixNetwork final : public Network {
 public:
  // Linux stamps arriving datagrams only while some socket asks for it, and
  // turns that on a moment after the first one does: a socket of the
  // network's own keeps it on, so that the first reply to each new
  // exchange's socket gets its stamp too.
  explicit PosixNetwork(std::shared_ptr<base::Clock> clock)
      : clock_(std::move(clock)), keeper_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (keeper_ >= 0) enableStamps(keeper_);
  }
  ~PosixNetwork() override {
    if (keeper_ >= 0) ::close(keeper_);
  }
  PosixNetwork(const PosixNetwork&) = delete;
  PosixNetwork& operator=(const PosixNetwork&) = delete;

  base::Result<std::unique_ptr<UDPConn>> DialUDP(const UDPEndpoint& remote) override {
    sockaddr_storage ss;
    const auto len = static_cast<socklen_t>(toSockaddr(remote, ss));
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return base::Error("socket: " + base::SystemErrorText(errno), base::ErrorKind::Other, errno);
    }
    const int rcvbuf = kReceiveBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Error("connect: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
    const Stamps stamps = enableStamps(fd);
    return std::unique_ptr<UDPConn>(std::make_unique<PosixConn>(fd, remote, clock_, stamps));
  }

 private:
  const std::shared_ptr<base::Clock> clock_;
  const int keeper_;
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
