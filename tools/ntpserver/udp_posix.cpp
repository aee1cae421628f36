/*
 * Implements the test server's UDP socket on POSIX calls, IPv4 only. BindUDP creates and binds a
 * descriptor and hands it to a PosixSocket, which closes it when destroyed. ReceiveFrom stores the
 * sender's raw socket address in a PeerAddr, and SendTo passes those bytes back to the kernel, so
 * a reply may also leave through a different socket than the one that received the request.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "tools/ntpserver/udp.h"

namespace horolin::tools {

namespace {

class PosixSocket final : public BoundSocket {
 public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { ::close(fd_); }

  base::Result<std::size_t> ReceiveFrom(std::uint8_t* buf, std::size_t len, PeerAddr& from,
                                        int timeoutMs) override {
    // Cleared first, so a timeout or error leaves it 0. Callers must test this and not the byte
    // count, as an empty datagram also returns 0 bytes.
    from.len = 0;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // A signal during the wait counts as a timeout; the caller simply polls again.
    if (r == 0 || (r < 0 && errno == EINTR)) return std::size_t{0};
    if (r < 0) return base::Errorf("poll: %s", base::SystemErrorText(errno).c_str());
    // Capacity on the way in, actual address length on the way out.
    socklen_t sl = sizeof from.storage;
    // A datagram longer than len is cut to fit and its remainder lost.
    const ssize_t n = ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(from.storage), &sl);
    if (n < 0) return base::Errorf("recvfrom: %s", base::SystemErrorText(errno).c_str());
    from.len = static_cast<int>(sl);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(from.storage);
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
    from.text = base::Sprintf("%s:%u", ip, ntohs(sin->sin_port));
    return static_cast<std::size_t>(n);
  }

  base::Status SendTo(const std::uint8_t* data, std::size_t len, const PeerAddr& to) override {
    const ssize_t n = ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(to.storage),
                               static_cast<socklen_t>(to.len));
    if (n < 0) return base::Errorf("sendto: %s", base::SystemErrorText(errno).c_str());
    return base::Ok();
  }

 private:
  const int fd_;
};

}  // namespace

base::Result<std::unique_ptr<BoundSocket>> BindUDP(const std::string& ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // Takes dotted quads only; a host name such as localhost fails here, as nothing is resolved.
  if (::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) {
    return base::Errorf("bad IPv4 address %s", ip.c_str());
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", base::SystemErrorText(errno).c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    // Saved because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return base::Errorf("bind %s:%u: %s", ip.c_str(), port, base::SystemErrorText(err).c_str());
  }
  return std::unique_ptr<BoundSocket>(std::make_unique<PosixSocket>(fd));
}

}  // namespace horolin::tools
