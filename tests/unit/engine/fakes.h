// Test doubles for the engine's seams.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/engine/net.h"
#include "internal/ntp/packet.h"

namespace horolin::engine {

// Gives each name a fixed list of addresses; every other name fails with
// "lookup <name>: no such host". Records the names it was asked for.
class FakeResolver final : public Resolver {
 public:
  void Set(const std::string& host, const std::vector<std::string>& addrs) {
    std::vector<IPAddr> ips;
    for (const auto& a : addrs) ips.push_back(*ParseIP(a));
    std::lock_guard lock(mu_);
    names_[host] = ips;
  }
  base::Result<std::vector<IPAddr>> LookupIP(const base::Cancellation&,
                                             const std::string& host) override {
    std::lock_guard lock(mu_);
    calls_.push_back(host);
    auto it = names_.find(host);
    if (it == names_.end()) return base::Errorf("lookup %s: no such host", host.c_str());
    return it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<IPAddr>> names_;
  std::vector<std::string> calls_;
};

}  // namespace horolin::engine

#include <condition_variable>
#include <functional>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "tests/support/capture.h"

namespace horolin::engine {

using CaptureWriter = test::CaptureWriter;

// What a fake server does with one request.
struct FakeReply {
  std::optional<base::Error> writeError;  // the send fails
  std::vector<std::uint8_t> bytes;        // the reply datagram
  std::optional<base::Error> readError;   // no reply: the receive fails
  base::Duration elapse = 0;              // virtual time that passes before the reply
  bool block = false;                     // the receive waits until Release()
  // Datagrams that arrive first, in order, each gap after the previous
  // read; bytes (or readError) follows them. Past the connection's deadline
  // a read fails with "i/o timeout", and so does every read after the last.
  std::vector<std::vector<std::uint8_t>> before;
  base::Duration gap = 0;
  // The host: time from the send call to the wire, and from the reply's
  // arrival to the receive call's return. The socket gives the stack's
  // stamps of the wire times, moved by the shifts, where asked to.
  base::Duration txLatency = 0;
  base::Duration rxLatency = 0;
  bool txStamp = false;
  bool rxStamp = false;
  base::Duration txStampShift = 0;
  base::Duration rxStampShift = 0;
  // The socket says it stamps arrivals, but this datagram comes without.
  bool rxStampLost = false;
  // Stamps turned into this clock's time by their age, as the system's
  // sockets do (else they are the network clock's readings).
  std::shared_ptr<base::Clock> stampOn;
};

// A network whose every socket answers through one handler. The handler
// sees the request bytes and the endpoint that was dialled.
class FakeNetwork final : public Network {
 public:
  using Handler = std::function<FakeReply(const std::vector<std::uint8_t>& req, const UDPEndpoint& to)>;

  explicit FakeNetwork(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void FailDial(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    dialError_ = std::move(err);
  }
  std::vector<UDPEndpoint> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  int Exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  int Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  base::Result<std::unique_ptr<UDPConn>> DialUDP(const UDPEndpoint& remote) override {
    std::lock_guard lock(mu_);
    dialled_.push_back(remote);
    if (dialError_) return *dialError_;
    return std::unique_ptr<UDPConn>(std::make_unique<Conn>(this, remote));
  }

 private:
  class Conn final : public UDPConn {
   public:
    Conn(FakeNetwork* net, UDPEndpoint remote) : net_(net), remote_(remote) {}
    void SetDeadline(base::Instant deadline) override { deadline_ = deadline; }
    base::Status Write(const std::uint8_t* data, std::size_t len) override {
      Handler h;
      {
        std::lock_guard lock(net_->mu_);
        h = net_->handler_;
        ++net_->exchanges_;
      }
      next_ = 0;
      if (h) {
        reply_ = h(std::vector<std::uint8_t>(data, data + len), remote_);
      } else {
        reply_ = FakeReply{};
        reply_.readError = base::Error("i/o timeout", base::ErrorKind::Timeout);
      }
      if (reply_.writeError) return *reply_.writeError;
      if (reply_.txLatency > 0) net_->clock_->Advance(reply_.txLatency);
      txStamp_.reset();
      txAt_ = net_->clock_->Now();
      arrival_ = txAt_ + reply_.elapse;
      return base::Ok();
    }
    std::optional<base::Instant> ReceiveStamp() override { return rxStamp_; }
    std::optional<base::Instant> TransmitStamp() override {
      if (reply_.txStamp && !txStamp_) txStamp_ = stamp(txAt_, reply_.txStampShift);
      return txStamp_;
    }
    bool StampsArrivals() const override { return reply_.rxStamp; }
    bool Readable() override {
      return next_ < reply_.before.size() ||
             (next_ == reply_.before.size() && !reply_.block && !net_->clock_->Now().Before(arrival_));
    }
    base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
      const base::Error timeout("i/o timeout", base::ErrorKind::Timeout);
      if (next_ < reply_.before.size()) {
        if (reply_.gap > 0) net_->clock_->Advance(reply_.gap);
        if (pastDeadline()) return timeout;
        return deliver(reply_.before[next_++], buf, len);
      }
      if (next_ > reply_.before.size()) {
        // Nothing more comes: the receive waits out the deadline.
        if (!deadline_.IsZero() && !pastDeadline()) {
          net_->clock_->Advance(deadline_ - net_->clock_->Now());
        }
        return timeout;
      }
      ++next_;
      if (reply_.block) {
        std::unique_lock lock(net_->mu_);
        ++net_->blocked_;
        net_->cv_.wait(lock, [&] { return net_->released_; });
        --net_->blocked_;
      }
      // The reply arrives elapse after the send; a read after that finds
      // it waiting.
      if (const base::Duration left = arrival_ - net_->clock_->Now(); left > 0) {
        net_->clock_->Advance(left);
      }
      rxStamp_.reset();
      if (reply_.rxStamp && !reply_.rxStampLost) rxStamp_ = stamp(arrival_, reply_.rxStampShift);
      if (reply_.rxLatency > 0) net_->clock_->Advance(reply_.rxLatency);
      if (reply_.readError) return *reply_.readError;
      if (pastDeadline()) return timeout;
      return deliver(reply_.bytes, buf, len);
    }

   private:
    // The stack's stamp of a wire time at.
    std::optional<base::Instant> stamp(base::Instant at, base::Duration shift) const {
      if (!reply_.stampOn) return at + shift;
      return reply_.stampOn->Now() + (at - net_->clock_->Now()) + shift;
    }
    bool pastDeadline() const { return !deadline_.IsZero() && !net_->clock_->Now().Before(deadline_); }
    static std::size_t deliver(const std::vector<std::uint8_t>& d, std::uint8_t* buf, std::size_t len) {
      const std::size_t n = std::min(len, d.size());
      std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), buf);
      return n;
    }

    FakeNetwork* net_;
    UDPEndpoint remote_;
    base::Instant deadline_;
    FakeReply reply_;
    std::size_t next_ = 0;  // datagrams read so far
    base::Instant txAt_;     // the request on the wire
    base::Instant arrival_;  // the reply's arrival
    std::optional<base::Instant> txStamp_;
    std::optional<base::Instant> rxStamp_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  const std::shared_ptr<base::ManualClock> clock_;
  Handler handler_;
  std::optional<base::Error> dialError_;
  std::vector<UDPEndpoint> dialled_;
  int exchanges_ = 0;
  int blocked_ = 0;
  bool released_ = false;
};

// A server-mode reply that echoes the request's transmit time as origin,
// receive and transmit time: stratum 1, the given reference identifier.
inline FakeReply EchoReply(const std::vector<std::uint8_t>& wire,
                           std::uint32_t refID = 0x47505300) {
  auto req = ntp::Decode(wire);
  ntp::Packet p;
  p.LiVnMode = 0x24;
  p.Stratum = 1;
  p.ReferenceID = refID;
  p.OriginTime = req->TransmitTime;
  p.ReceiveTime = req->TransmitTime;
  p.TransmitTime = req->TransmitTime;
  const auto b = ntp::Encode(p);
  FakeReply r;
  r.bytes.assign(b.begin(), b.end());
  return r;
}

}  // namespace horolin::engine

#include "internal/engine/ntske.h"

namespace horolin::engine {

// A key exchange that gives what the test set, and records every call.
class FakeKeyExchanger final : public KeyExchanger {
 public:
  struct Call {
    UDPEndpoint ep;
    nts::KEParams params;
  };
  void Set(base::Result<nts::KEResult> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  // Runs inside each exchange (a stop that comes meanwhile, say).
  void SetDuring(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    during_ = std::move(fn);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  base::Result<nts::KEResult> Exchange(const base::Cancellation&, const UDPEndpoint& ep,
                                       const nts::KEParams& params) override {
    std::function<void()> during;
    base::Result<nts::KEResult> r = base::Errorf("no key exchange set");
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{ep, params});
      during = during_;
      r = result_;
    }
    if (during) during();
    return r;
  }

 private:
  std::mutex mu_;
  std::function<void()> during_;
  base::Result<nts::KEResult> result_ = base::Errorf("no key exchange set");
  std::vector<Call> calls_;
};

}  // namespace horolin::engine
