// DialTCP over the system's sockets (tcp_sys.h), non-blocking, each wait
// sliced so that a fired cancellation is seen within a slice.
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/nts/stream.h"
#include "internal/nts/tcp_sys.h"

namespace horolin::nts {

// The one definition behind both platform halves: the text reads "op: system text", and the
// system's code also travels in the error.
base::Error sys::SocketError(const char* op, int code) {
  return base::Error(base::Sprintf("%s: %s", op, base::SystemErrorText(code).c_str()),
                     base::ErrorKind::Other, code);
}

namespace {

// A cancellation that fires during a wait is only noticed when the wait returns, so this bounds
// the delay to about 100 ms.
constexpr base::Duration kSlice = 100 * base::Millisecond;

// The deadline is a fixed instant, not a time per call: the connect and the later reads and writes
// of a stream all draw on the same one.
class Waiter {
 public:
  Waiter(base::Instant deadline, std::shared_ptr<base::Clock> clock, base::Cancellation cancel)
      : deadline_(deadline), clock_(std::move(clock)), cancel_(std::move(cancel)) {}

  base::Status Wait(sys::Socket s, sys::Ready what, const char* op) {
    for (;;) {
      // Checked before the deadline, so a wait that is both cancelled and out of time reports
      // Cancelled.
      if (cancel_.Cancelled()) return base::Error(base::Sprintf("%s: cancelled", op), base::ErrorKind::Cancelled);
      const base::Duration left = deadline_ - clock_->Now();
      if (left <= 0) return base::Error(base::Sprintf("%s: i/o timeout", op), base::ErrorKind::Timeout);
      // With 250 ms left the waits are 100, 100 and 50 ms. A false result only means this slice is
      // over, and the loop checks both limits again.
      auto ready = sys::WaitReady(s, what, left < kSlice ? left : kSlice, op);
      if (!ready) return ready.error();
      if (*ready) return base::Ok();
    }
  }

 private:
  const base::Instant deadline_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Cancellation cancel_;
};

class SocketStream final : public Stream {
 public:
  SocketStream(sys::Socket s, Waiter waiter) : s_(s), waiter_(std::move(waiter)) {}
  ~SocketStream() override { sys::Close(s_); }

  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    for (;;) {
      // The socket is tried before any wait, so bytes already there are returned even past the
      // deadline.
      auto n = sys::Receive(s_, buf, len);
      if (!n) return n.error();
      // Tests the optional, not the count: a 0 inside it is the end of the stream and is returned,
      // while an empty one leads to a wait.
      if (*n) return **n;
      if (auto st = waiter_.Wait(s_, sys::Ready::Read, "read"); !st) return st.error();
    }
  }

  base::Result<std::size_t> Write(const std::uint8_t* data, std::size_t len) override {
    for (;;) {
      auto n = sys::Send(s_, data, len);
      if (!n) return n.error();
      if (*n) return **n;
      if (auto st = waiter_.Wait(s_, sys::Ready::Write, "write"); !st) return st.error();
    }
  }

 private:
  const sys::Socket s_;
  Waiter waiter_;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> DialTCP(const IP16& ip, std::uint16_t port,
                                              base::Instant deadline,
                                              std::shared_ptr<base::Clock> clock,
                                              const base::Cancellation& cancel) {
  bool pending = false;
  auto s = sys::StartConnect(ip, port, pending);
  if (!s) return s.error();
  Waiter waiter(deadline, std::move(clock), cancel);
  if (pending) {
    if (auto st = waiter.Wait(*s, sys::Ready::Connect, "connect"); !st) {
      // No SocketStream owns the socket yet, so each failure on the way must close it here.
      sys::Close(*s);
      return st.error();
    }
    // Ready only means that the connect has finished; whether it succeeded is asked separately.
    if (const int err = sys::ConnectError(*s); err != 0) {
      sys::Close(*s);
      return sys::SocketError("connect", err);
    }
  }
  // From here the stream owns the socket, and its destructor closes it.
  return std::unique_ptr<Stream>(std::make_unique<SocketStream>(*s, std::move(waiter)));
}

}  // namespace horolin::nts
