// The client exchange: one mode-3 request, one reply, checked and turned
// into a sample for the peer's filter. Every outcome other than a sample is
// a DEBUG line, and the poll then counts as unanswered. A server that is not
// synchronised gives no sample; its kiss-o'-death RATE slows the polling,
// DENY and RSTR stop it. An nts source sends its request with NTS extension
// fields and takes only a reply that carries its identifier and
// authenticates; an NTS NAK asks for a new key exchange. A keyed source
// sends the key's identifier and MAC with every request and takes only a
// reply whose MAC verifies with the same key.
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/ntp/packet.h"
#include "internal/ntp/peer.h"
#include "internal/nts/fields.h"
#include "internal/nts/records.h"

namespace horolin::engine {

namespace {

constexpr base::Duration kExchangeDeadline = 5 * base::Second;
constexpr std::size_t kReplyBuffer = 512;
// An NTS reply carries up to eight cookies in its encrypted part.
constexpr std::size_t kNTSReplyBuffer = 4096;
constexpr base::Duration kDispersionFloor = 1 * base::Millisecond;
constexpr std::uint8_t kMaxStratum = 15;
// Datagrams of one exchange that are logged one by one when they are skipped.
constexpr std::int64_t kLoggedSkips = 16;

// A kiss code as the reference identifier carries it on the wire.
constexpr std::uint32_t kissCode(const char (&c)[5]) {
  return (std::uint32_t{static_cast<std::uint8_t>(c[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(c[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(c[2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(c[3])};
}
constexpr std::uint32_t kKissRate = kissCode("RATE");
constexpr std::uint32_t kKissDeny = kissCode("DENY");
constexpr std::uint32_t kKissRestrict = kissCode("RSTR");

// Reads until a datagram answers the request whose transmit timestamp is
// origin, and returns it with the time read after its receive in t4 and the
// stack's stamp of its arrival, if any, in stamp; nothing when the
// receive fails or the deadline passes first. What cannot be the answer (a
// datagram that does not decode, a wrong mode, another origin) is logged and
// skipped, so stray or forged datagrams cannot cost the poll. Under a flood
// only the first few are logged one by one, then one line counts the rest.
// For an nts source a reply must also pass the NTS check, whose result
// (a NAK, the new cookies) is left in nts.

struct NTSCheck {
  nts::UID uid;
  const nts::SIVKey* s2c = nullptr;
  nts::ReplyCheck result;
};

// A keyed source's reply must carry the key's MAC. What the exchange saw
// that was not authenticated is left here: a crypto-NAK (which ends it, as
// the server's answer), and why the last reply that failed did.
struct KeyCheck {
  const keys::Key* key = nullptr;
  bool nak = false;
  std::string failed;
};

// beforeWait, when set, runs once before a read that has to wait for its
// datagram. skipped counts the datagrams that were not the answer.
std::optional<ntp::Packet> awaitReply(UDPConn& conn, logging::Logger& log, base::Clock& clock,
                                      const std::string& address, std::uint64_t origin,
                                      base::Instant deadline, base::Instant& t4,
                                      std::optional<base::Instant>& stamp, NTSCheck* nts, KeyCheck* keyed,
                                      std::function<void()>& beforeWait, std::int64_t& skipped) {
  std::vector<std::uint8_t> buf(nts ? kNTSReplyBuffer : kReplyBuffer);
  skipped = 0;
  std::optional<ntp::Packet> reply;
  for (;;) {
    if (beforeWait && !conn.Readable()) {
      beforeWait();
      beforeWait = nullptr;
    }
    auto got = conn.Read(buf.data(), buf.size());
    t4 = clock.Now();
    if (!got) {
      log.Debugf("[%s] read: %s", address.c_str(), got.error().c_str());
      break;
    }
    auto resp = ntp::Decode(std::span<const std::uint8_t>(buf.data(), *got));
    const ntp::Mode mode = resp ? resp->Mode() : 0;
    const bool logIt = skipped < kLoggedSkips;
    if (!resp) {
      if (logIt) log.Debugf("[%s] decode: %s", address.c_str(), resp.error().c_str());
    } else if (mode != ntp::ModeServer && mode != ntp::ModeSymmetricPassive) {
      if (logIt) log.Debugf("[%s] unexpected mode %d", address.c_str(), static_cast<int>(mode));
    } else if (resp->OriginTime != origin) {
      // The echoed origin is the only proof that this reply answers our
      // request, so a reply without one is not trusted either.
      if (logIt) log.Debugf("[%s] origin mismatch (stale/unsolicited)", address.c_str());
    } else if (auto checked = nts ? nts::CheckReply(std::span<const std::uint8_t>(buf.data(), *got),
                                                    nts->uid, *nts->s2c)
                                  : base::Result<nts::ReplyCheck>(nts::ReplyCheck{});
               !checked) {
      if (logIt) log.Debugf("[%s] nts: %s", address.c_str(), checked.error().c_str());
    } else if (auto authed = keyed ? keys::CheckReply(*keyed->key, std::span<const std::uint8_t>(buf.data(), *got))
                                   : base::Result<keys::ReplyAuth>(keys::ReplyAuth{});
               !authed) {
      // Not from the server that holds the key, or changed on the way:
      // the real reply may still come.
      if (logIt) log.Debugf("[%s] key: %s", address.c_str(), authed.error().c_str());
      keyed->failed = authed.error().Message();
    } else if (authed->nak) {
      // The server's own answer, though nobody can prove it: no time in it.
      log.Debugf("[%s] crypto-NAK: the server cannot verify key %u", address.c_str(), keyed->key->ID());
      keyed->nak = true;
      break;
    } else {
      if (nts) nts->result = std::move(*checked);
      reply = *resp;
      stamp = conn.ReceiveStamp();
      break;
    }
    ++skipped;
    // The connection's deadline bounds every read; this bounds a connection
    // that always has a datagram ready.
    if (!t4.Before(deadline)) {
      log.Debugf("[%s] read: i/o timeout", address.c_str());
      break;
    }
  }
  if (skipped > kLoggedSkips) {
    log.Debugf("[%s] %lld more datagrams skipped", address.c_str(),
               static_cast<long long>(skipped - kLoggedSkips));
  }
  return reply;
}

// A stamp converted at read by its age on the system's time base: on the
// engine's wall clock, running at ratePPM against that base, the age is
// longer by that rate. The monotonic reading runs on the base.
base::Instant rateCorrected(base::Instant stamp, base::Instant read, double ratePPM) {
  const auto extra = static_cast<base::Duration>(static_cast<double>(read - stamp) * ratePPM / 1e6);
  const base::Instant wall = base::Instant::FromUnixNanos(stamp.UnixNanos() - extra);
  return stamp.HasMonotonic() ? base::Instant::WithMonotonic(wall.UnixNanos(), stamp.MonotonicNanos())
                              : wall;
}

// Keyed requests answered by no reply that authenticates, in a row, before
// that is told at WARN: an iburst's worth, so that one lost datagram is not.
constexpr std::int64_t kKeyMissesTold = 4;

// What a keyed exchange saw: authenticated, or a miss, told at WARN once
// until a reply authenticates again.
void keyOutcome(logging::Logger& log, ntp::Peer& peer, const KeyCheck& check, bool authenticated) {
  const keys::Key& key = *check.key;
  bool tell = false;
  bool again = false;
  {
    ntp::PeerLock lock(peer);
    if (authenticated) {
      again = peer.KeyWarned;
      peer.KeyMisses = 0;
      peer.KeyWarned = false;
    } else {
      ++peer.KeyMisses;
      // A reply that fails is told at once; silence once it has lasted.
      tell = !peer.KeyWarned && (!check.failed.empty() || peer.KeyMisses >= kKeyMissesTold);
      if (tell) peer.KeyWarned = true;
    }
  }
  const std::string& address = peer.Address;
  if (again) log.Infof("[%s] replies authenticate with key %u again", address.c_str(), key.ID());
  if (!tell) return;
  if (!check.failed.empty()) {
    log.Warnf("[%s] reply refused: %s; no sample without the key's MAC", address.c_str(), check.failed.c_str());
  } else if (check.nak) {
    log.Warnf("[%s] no sample: the server answers with crypto-NAKs, it cannot verify key %u", address.c_str(),
                key.ID());
  } else {
    log.Warnf("[%s] no authenticated reply to %lld requests with key %u (%s): a server that does not hold "
                "this key drops them unanswered",
                address.c_str(), static_cast<long long>(kKeyMissesTold), key.ID(), keys::TypeName(key.Type()));
  }
}

}  // namespace

void Engine::pollOnce(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer,
                      PollDone* done) {
  // An exchange that has started runs to its reply, its failure or its
  // deadline; the cancellation is consulted only by a key exchange.
  const std::string& name = peer->Name;
  const std::string& address = peer->Address;
  const std::string target = JoinHostPort(address, "123");

  // An nts source is polled only with its keys, at the endpoint its key
  // exchange named.
  std::shared_ptr<NTSSession> session;
  if (peer->NTS) {
    session = ntsSession(*peer);
    if (!ntsReady(cancel, peer, *session)) return;
  }
  auto ep = session ? base::Result<UDPEndpoint>(session->ntp) : ResolveUDP(*resolver_, target);
  if (!ep) {
    log_->Debugf("[%s] resolve udp: %s", name.c_str(), ep.error().c_str());
    peer->MarkSent(time_->Now());
    return;
  }
  {
    ntp::PeerLock lock(*peer);
    peer->Addr = ep->String();
  }

  auto dialed = net_->DialUDP(*ep);
  if (!dialed) {
    log_->Debugf("[%s] dial %s: %s", name.c_str(), session ? ep->String().c_str() : target.c_str(),
                 dialed.error().c_str());
    peer->MarkSent(time_->Now());
    return;
  }
  UDPConn& conn = **dialed;
  const base::Instant deadline = time_->Now() + kExchangeDeadline;
  conn.SetDeadline(deadline);

  ntp::Packet req;
  req.LiVnMode = 0xE3;  // not synchronised, version 4, client
  {
    ntp::PeerLock lock(*peer);
    req.Poll = static_cast<std::int8_t>(static_cast<std::uint8_t>(peer->Poll & 0xFF));
  }
  req.Precision = -20;
  base::Instant t1 = time_->Now();
  const base::Instant sent = t1;
  // In the local clock's own era, and never 0, so the origin test below
  // always has something to compare.
  req.TransmitTime = ntp::RequestTimestamp(t1);
  const auto header = ntp::Encode(req);
  std::span<const std::uint8_t> wire(header);
  std::optional<NTSCheck> ntsCheck;
  nts::Request ntsReq;
  std::optional<KeyCheck> keyCheck;
  std::vector<std::uint8_t> keyed;
  if (peer->Key) {
    // Never a plain request for a keyed source.
    auto built = keys::Sign(*peer->Key, header);
    if (!built) {
      log_->Debugf("[%s] key: %s", address.c_str(), built.error().c_str());
      peer->MarkSent(time_->Now());
      return;
    }
    keyed = std::move(*built);
    wire = keyed;
    keyCheck.emplace();
    keyCheck->key = peer->Key.get();
  }
  if (session) {
    // One cookie spent, placeholders for the rest of a full set.
    const std::size_t placeholders = nts::kMaxCookies - session->cookies.size();
    const nts::Bytes cookie = std::move(session->cookies.front());
    session->cookies.pop_front();
    {
      ntp::PeerLock lock(*peer);
      peer->NTSCookies = static_cast<std::int64_t>(session->cookies.size());
    }
    auto built = nts::BuildRequest(header, session->c2s, cookie, placeholders);
    if (!built) {
      log_->Debugf("[%s] nts: %s", address.c_str(), built.error().c_str());
      peer->MarkSent(time_->Now());
      return;
    }
    ntsReq = std::move(*built);
    wire = ntsReq.wire;
    ntsCheck.emplace();
    ntsCheck->uid = ntsReq.uid;
    ntsCheck->s2c = &session->s2c;
  }
  if (auto st = conn.Write(wire.data(), wire.size()); !st) {
    log_->Debugf("[%s] write: %s", address.c_str(), st.error().c_str());
    peer->MarkSent(time_->Now());
    return;
  }
  peer->MarkSent(t1);
  {
    ntp::PeerLock lock(*peer);
    peer->LastOriginTS = req.TransmitTime;
  }

  // The classic loop acts on a reply at the next second of its grid: where
  // the stack stamps arrivals, the reply waits in the socket until then and
  // this worker wakes once, for both. The stamps of a held reply are turned
  // into the engine's time by an age of up to a second, measured on the
  // system's time base, along which the engine's wall clock runs at the
  // rate written to it: the rate in force now, kept until that second.
  base::Instant held;
  double heldRatePPM = 0;
  std::optional<base::Instant> txStamp;
  std::function<void()> beforeWait;
  if (done != nullptr && conn.StampsArrivals() && !peer->RepliesReadAsTheyCome) held = holdReplyUntil(t1);
  const bool slept = !held.IsZero();
  if (slept) {
    done->heldFor = held;
    heldRatePPM = clock_->WrittenRatePPM();
    txStamp = conn.TransmitStamp();  // while it is young
    // A stop cuts the wait short; the exchange still runs to its reply.
    (void)time_->Sleep(held - time_->Now(), &cancel);
    // The reply is late: the second's tick runs before the wait for it.
    beforeWait = [&] {
      tickHeldSecond(held, peer.get());
      done->heldFor = base::Instant();
      held = base::Instant();
    };
  }

  base::Instant t4;
  std::optional<base::Instant> rxStamp;
  std::int64_t skipped = 0;
  const std::optional<ntp::Packet> resp =
      awaitReply(conn, *log_, *time_, address, req.TransmitTime, deadline, t4, rxStamp,
                 ntsCheck ? &*ntsCheck : nullptr, keyCheck ? &*keyCheck : nullptr, beforeWait, skipped);
  if (done != nullptr) done->ended = t4;
  // The socket is new for each exchange, so whatever else came into it while
  // the reply waited there is junk aimed at this source. A flood of it could
  // fill the socket's buffer before the reply arrives, and the reply would
  // be lost: this source's replies are read as they come from now on.
  if (slept && skipped > 0 && !peer->RepliesReadAsTheyCome.exchange(true)) {
    log_->Debugf("[%s] junk came while a reply was held back: replies are read as they come", address.c_str());
  }
  if (keyCheck) keyOutcome(*log_, *peer, *keyCheck, resp.has_value());
  if (session && resp) {
    session->unanswered = 0;
    session->silenceWarned = false;
  } else if (session) {
    ++session->unanswered;
  }
  if (!resp) return;
  if (ntsCheck) {
    if (ntsCheck->result.nak) {
      // The server cannot read our cookies: new keys before the next poll.
      log_->Debugf("[%s] NTS NAK (kiss code NTSN): new key exchange", address.c_str());
      session->nak = true;
      session->cookies.clear();
      saveNTSSession(*peer, *session);
      ntp::PeerLock lock(*peer);
      peer->NTSCookies = 0;
      return;
    }
    for (auto& c : ntsCheck->result.cookies) {
      if (session->cookies.size() >= nts::kMaxCookies) break;
      // As long as a key exchange allows: a longer one would make every
      // request (and its placeholders) longer still.
      if (c.size() > nts::kMaxRecordBody) {
        log_->Debugf("[%s] nts: cookie of %zu bytes dropped (at most %zu)", address.c_str(), c.size(),
                     nts::kMaxRecordBody);
        continue;
      }
      session->cookies.push_back(std::move(c));
    }
    saveNTSSession(*peer, *session);
    ntp::PeerLock lock(*peer);
    peer->NTSCookies = static_cast<std::int64_t>(session->cookies.size());
  }
  // The stack's own stamps, where it gave them, in place of the readings
  // around the send and the receive: what the host spends between those
  // readings and the wire then counts neither as delay nor as offset. A
  // stamp outside the readings (its conversion spoilt by a step of the
  // system's clock) is not used.
  const bool rxUsable = rxStamp && !rxStamp->Before(t1) && !rxStamp->After(t4);
  if (!held.IsZero()) {
    if (!rxUsable) {
      // When it came is lost: a sample late by up to a second. Replies are
      // read as they come from now on, until a stamp is seen again.
      arrivalStampsSeen_ = false;
      log_->Debugf("[%s] dropped: a reply held back came without its arrival stamp", address.c_str());
      return;
    }
    const base::Instant read = t4;
    t4 = rateCorrected(*rxStamp, read, heldRatePPM);
    done->ended = t4;
    if (!txStamp) {
      txStamp = conn.TransmitStamp();
      if (txStamp) txStamp = rateCorrected(*txStamp, read, heldRatePPM);
    }
  } else {
    if (rxUsable) {
      t4 = *rxStamp;
      arrivalStampsSeen_ = true;
    }
    txStamp = conn.TransmitStamp();
  }
  if (txStamp && !txStamp->Before(t1) && !txStamp->After(t4)) t1 = *txStamp;
  // A server that is not synchronised, or a kiss-o'-death, is no time
  // source. These tests come after the origin test, so that only the server
  // itself, answering this request, can slow or stop its polling.
  if (resp->Stratum == 0) {
    const std::string code = ntp::ReferenceIDString(0, resp->ReferenceID);
    log_->Debugf("[%s] kiss-o'-death %s", address.c_str(), code.c_str());
    if (resp->ReferenceID == kKissRate) {
      peer->SlowDown();
    } else if (resp->ReferenceID == kKissDeny || resp->ReferenceID == kKissRestrict) {
      peer->Stop();
      workerLine(true, base::Sprintf("[%s] server refuses service (kiss-o'-death %s): no longer polled",
                                     address.c_str(), code.c_str()));
    }
    return;
  }
  if (resp->Leap() == ntp::LeapNotInSync || resp->Stratum > kMaxStratum) {
    log_->Debugf("[%s] unsynchronized server (leap=%d stratum=%d)", address.c_str(),
                 static_cast<int>(resp->Leap()), static_cast<int>(resp->Stratum));
    return;
  }
  // All ones is no time any clock can have read (the last fraction of the
  // era's last second); a server that sends it is broken or hostile, and
  // read as a time it would move the clock by decades.
  constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
  if (resp->ReceiveTime == kAllOnes || resp->TransmitTime == kAllOnes) {
    log_->Debugf("[%s] invalid server timestamps (all ones)", address.c_str());
    return;
  }
  // Each server timestamp in the era nearest the local reading beside it,
  // so that 2036 and later eras give the right offset.
  const base::Instant t2 = ntp::TimestampToTimeNear(resp->ReceiveTime, t1);
  const base::Instant t3 = ntp::TimestampToTimeNear(resp->TransmitTime, t4);
  if (t2.IsZero() || t3.IsZero()) {
    log_->Debugf("[%s] zero server timestamps", address.c_str());
    return;
  }
  // A server this far from its reference can never survive selection.
  const base::Duration rootDistance =
      ntp::ShortToDuration(resp->RootDelay) / 2 + ntp::ShortToDuration(resp->RootDispersion);
  if (rootDistance > cfg_->MaxDistance) {
    log_->Debugf("[%s] rejected: root distance %s > maxdistance %s", address.c_str(),
                 formatDur(rootDistance).c_str(), base::FormatDuration(cfg_->MaxDistance).c_str());
    return;
  }
  const base::Duration a = t2 - t1;  // wall readings: t2 has no monotonic one
  const base::Duration b = t3 - t4;
  const base::Duration c = t4 - t1;  // monotonic: immune to a step meanwhile
  const base::Duration d = t3 - t2;
  const base::Duration offset = (a + b) / 2;
  base::Duration delay = c - d;
  // A server cannot hold a request longer than the whole round trip; a
  // little of it (clock rates, precision) counts as no delay, more of it
  // is a made-up reply.
  if (delay < -cfg_->MaxDelay) {
    log_->Debugf("[%s] rejected: server turnaround %s > round trip %s", address.c_str(),
                 formatDur(d).c_str(), formatDur(c).c_str());
    return;
  }
  if (delay < 0) delay = 0;
  if (delay > cfg_->MaxDelay) {
    log_->Debugf("[%s] rejected: delay %s > maxdelay %s", address.c_str(), formatDur(delay).c_str(),
                 base::FormatDuration(cfg_->MaxDelay).c_str());
    return;
  }
  const base::Duration disp = ntp::ShortToDuration(resp->RootDispersion) + delay / 2 +
                              kDispersionFloor;

  {
    ntp::PeerLock lock(*peer);
    peer->Stratum = resp->Stratum;
    peer->RefID = resp->ReferenceID;
    peer->Leap = resp->Leap();
    peer->RootDelay = ntp::ShortToDuration(resp->RootDelay);
    peer->RootDisp = ntp::ShortToDuration(resp->RootDispersion);
  }
  peer->MarkReachable(t4);
  // Around a leap second: none across it, and against smeared time while
  // the clock smears one.
  const std::optional<base::Duration> leapOffset = leap_->Sample(t1, t4, offset);
  if (!leapOffset) {
    log_->Debugf("[%s] dropped: the exchange lies across the leap second", address.c_str());
    return;
  }
  if (!peer->AddSample(ntp::Sample{*leapOffset, delay, disp, t4, sent})) {
    // The clock was stepped while the reply was on its way: the sample
    // carries part of the step.
    log_->Debugf("[%s] dropped: the exchange began before the clock was stepped", address.c_str());
    return;
  }

  log_->Debugf("[%s] sample offset=%s delay=%s disp=%s stratum=%d ref=%s leap=%d", address.c_str(),
               formatDur(*leapOffset).c_str(), formatDur(delay).c_str(), formatDur(disp).c_str(),
               static_cast<int>(resp->Stratum),
               ntp::ReferenceIDString(resp->Stratum, resp->ReferenceID).c_str(),
               static_cast<int>(resp->Leap()));
}

}  // namespace horolin::engine
