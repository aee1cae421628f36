// Winsock and GetAddrInfoW behind the network and resolver seams. Where
// the system stamps a socket's datagrams (Windows 10 2004 and later), a
// socket takes its stamps of the reply's arrival and of the request's
// departure; elsewhere (older systems, Wine) the ioctl that turns them on
// fails and the socket works as a plain one.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/engine/lookup.h"
#include "internal/engine/net.h"
#include "internal/engine/sockaddr.h"
#include "internal/engine/stamps.h"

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

// The socket stamping calls. mingw's headers declare them only for targets
// of Windows 10 2004 and later, so the few names are given here with the
// system's values.
constexpr DWORD kSioTimestamping = _WSAIOW(IOC_VENDOR, 235);
constexpr DWORD kSioGetTxTimestamp = _WSAIOW(IOC_VENDOR, 234);
constexpr int kSoTimestamp = 0x300A;    // control data: the arrival's counter value
constexpr int kSoTimestampID = 0x300B;  // option: the id the next send's stamp is kept under
constexpr ULONG kTimestampingRx = 0x1;
constexpr ULONG kTimestampingTx = 0x2;
struct TimestampingConfig {
  ULONG Flags;
  USHORT TxTimestampsBuffered;
};
constexpr UINT32 kRequestStampID = 1;

// What the system stamps on a socket, and the receive call that carries
// the stamps.
struct Stamping {
  bool rx = false;
  bool tx = false;
  LPFN_WSARECVMSG recvMsg = nullptr;
};

Stamping enableStamps(SOCKET s) {
  Stamping st;
  DWORD bytes = 0;
  GUID id = WSAID_WSARECVMSG;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &st.recvMsg,
                 sizeof st.recvMsg, &bytes, nullptr, nullptr) == SOCKET_ERROR ||
      st.recvMsg == nullptr) {
    return Stamping{};
  }
  TimestampingConfig both{kTimestampingRx | kTimestampingTx, 1};
  if (::WSAIoctl(s, kSioTimestamping, &both, sizeof both, nullptr, 0, &bytes, nullptr, nullptr) == 0) {
    st.rx = true;
    const UINT32 stampID = kRequestStampID;
    st.tx = ::setsockopt(s, SOL_SOCKET, kSoTimestampID, reinterpret_cast<const char*>(&stampID),
                         sizeof stampID) == 0;
    return st;
  }
  TimestampingConfig rx{kTimestampingRx, 0};
  st.rx = ::WSAIoctl(s, kSioTimestamping, &rx, sizeof rx, nullptr, 0, &bytes, nullptr, nullptr) == 0;
  return st;
}

// A stamp, a value of the performance counter, on clock: the counter read
// beside clock says how long ago the stamp was taken, and that age taken
// from clock's reading is the stamp. Nothing for a stamp from the future or
// older than any exchange.
std::optional<base::Instant> onClock(base::Clock& clock, UINT64 stamp) {
  LARGE_INTEGER freq;
  LARGE_INTEGER now{};
  if (!::QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0) return std::nullopt;
  base::Instant here;
  if (!ReadBeside(
          clock, [](LARGE_INTEGER& c) { return ::QueryPerformanceCounter(&c) != 0; }, now, here)) {
    return std::nullopt;
  }
  const UINT64 counted = static_cast<UINT64>(now.QuadPart);
  if (counted < stamp) return std::nullopt;
  const UINT64 ticks = counted - stamp;
  const UINT64 f = static_cast<UINT64>(freq.QuadPart);
  if (ticks / f > 10) return std::nullopt;
  const auto age = static_cast<base::Duration>((ticks / f) * 1000000000ULL +
                                               (ticks % f) * 1000000000ULL / f);
  return here + (-age);
}

class WinConn final : public UDPConn {
 public:
  WinConn(SOCKET s, UDPEndpoint remote, std::shared_ptr<base::Clock> clock, Stamping stamps)
      : s_(s), remote_(remote), clock_(std::move(clock)), stamps_(stamps) {}
  ~WinConn() override { ::closesocket(s_); }

  void SetDeadline(base::Instant deadline) override { deadline_ = deadline; }

  base::Status Write(const std::uint8_t* data, std::size_t len) override {
    if (auto st = waitFor(false, "write"); !st) return st;
    txStamp_.reset();
    sent_ = false;
    const int n = ::send(s_, reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
    if (n == SOCKET_ERROR) return sockError("write", WSAGetLastError());
    sent_ = true;
    return base::Ok();
  }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (auto st = waitFor(true, "read"); !st) return st.error();
    rxStamp_.reset();
    if (stamps_.rx) return readStamped(buf, len);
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

  std::optional<base::Instant> ReceiveStamp() override { return rxStamp_; }

  std::optional<base::Instant> TransmitStamp() override {
    if (stamps_.tx && sent_ && !txStamp_) {
      UINT32 stampID = kRequestStampID;
      UINT64 stamp = 0;
      DWORD bytes = 0;
      if (::WSAIoctl(s_, kSioGetTxTimestamp, &stampID, sizeof stampID, &stamp, sizeof stamp, &bytes,
                     nullptr, nullptr) == 0 &&
          bytes == sizeof stamp) {
        txStamp_ = onClock(*clock_, stamp);
      }
    }
    return txStamp_;
  }

  bool StampsArrivals() const override { return stamps_.rx; }

  bool Readable() override {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    timeval now{};
    return ::select(0, &set, nullptr, nullptr, &now) > 0;
  }

 private:
  base::Result<std::size_t> readStamped(std::uint8_t* buf, std::size_t len) {
    WSABUF data{static_cast<ULONG>(len), reinterpret_cast<char*>(buf)};
    alignas(WSACMSGHDR) char control[128];
    WSAMSG msg{};
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    DWORD n = 0;
    if (stamps_.recvMsg(s_, &msg, &n, nullptr, nullptr) == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err != WSAEMSGSIZE) return sockError("read", err);
      n = static_cast<DWORD>(len);
    }
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == kSoTimestamp &&
          c->cmsg_len >= WSA_CMSG_LEN(sizeof(UINT64))) {
        UINT64 stamp = 0;
        std::memcpy(&stamp, WSA_CMSG_DATA(c), sizeof stamp);
        rxStamp_ = onClock(*clock_, stamp);
      }
    }
    return static_cast<std::size_t>(n);
  }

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
  const Stamping stamps_;
  base::Instant deadline_;
  bool sent_ = false;
  std::optional<base::Instant> txStamp_;
  std::optional<base::Instant> rxStamp_;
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
    const int rcvbuf = kReceiveBufferBytes;
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      ::closesocket(s);
      return base::Error("connect: " + base::SystemErrorText(err), base::ErrorKind::Other, err);
    }
    const Stamping stamps = enableStamps(s);
    return std::unique_ptr<UDPConn>(std::make_unique<WinConn>(s, remote, clock_, stamps));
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
