// The control channel as a named pipe, served by one thread over
// overlapped I/O: kMaxClients pipe instances, each a small state machine
// (connecting, reading the request, writing the reply, waiting for the
// client to close), with one event each and one deadline. Remote clients
// are rejected by the pipe itself; the caller's token is checked on every
// request (access_windows.h). A client that waits for an instance cannot be
// seen, so one instance is kept free for it: when the last one is taken, the
// longest-connected client still sending its request is dropped.
#include "internal/control/access_windows.h"

#include <sddl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/control/server.h"

namespace horolin::control {

const wchar_t* const kPipeSDDL =
    L"D:P(D;;GA;;;NU)(D;;GA;;;AN)(D;;GA;;;BG)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;AU)";

namespace {

constexpr DWORD kInBuffer = kMaxRequestBytes;
constexpr DWORD kOutBuffer = 64 * 1024;
constexpr std::size_t kReadChunk = 1024;

bool isMember(HANDLE token, WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(type, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(token, sid, &member) && member;
}

base::Error winError(const char* what, DWORD code) {
  return base::Error(base::Sprintf("%s: %s", what, base::SystemErrorText(static_cast<int>(code)).c_str()),
                     code == ERROR_FILE_NOT_FOUND ? base::ErrorKind::NotExist : base::ErrorKind::Other,
                     static_cast<int>(code));
}

struct Slot {
  enum class State { Connecting, Reading, Writing, Draining };
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  State state = State::Connecting;
  // The client came before ConnectNamedPipe was called: the call failed at
  // once and its OVERLAPPED still reads as pending.
  bool connectedFirst = false;
  base::Instant connected;
  base::Instant deadline;
  RequestBuffer request;
  std::string reply;
  std::size_t written = 0;
  std::array<char, kReadChunk> buf{};
};

class PipeServer final : public Server {
 public:
  PipeServer(std::wstring name, std::unique_ptr<void, decltype(&LocalFree)> sd, Handler handler,
             std::shared_ptr<logging::Logger> log, base::Duration timeout)
      : name_(std::move(name)), sd_(std::move(sd)), handler_(std::move(handler)), log_(std::move(log)),
        clock_(base::SystemClock()), timeout_(timeout) {}
  ~PipeServer() override {
    if (stop_ != nullptr) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    for (Slot& s : slots_) {
      if (s.pipe != INVALID_HANDLE_VALUE) {
        CancelIo(s.pipe);
        DWORD n = 0;
        GetOverlappedResult(s.pipe, &s.ov, &n, TRUE);
        CloseHandle(s.pipe);
      }
      if (s.event != nullptr) CloseHandle(s.event);
    }
    if (stop_ != nullptr) CloseHandle(stop_);
  }

  base::Status start() {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr) return winError("CreateEvent", GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_.get(), FALSE};
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      s.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (s.event == nullptr) return winError("CreateEvent", GetLastError());
      // The first instance must be ours alone: a pipe of this name made by
      // anyone else first is refused, never joined.
      const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
      s.pipe = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                static_cast<DWORD>(slots_.size()), kOutBuffer, kInBuffer, 0, &sa);
      if (s.pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
          return base::Errorf("%s is taken by another process", base::Narrow(name_).c_str());
        }
        return winError(("CreateNamedPipe " + base::Narrow(name_)).c_str(), code);
      }
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return base::Errorf("start control thread: %s", e.what());
    }
    return base::Ok();
  }

 private:
  void run();
  void connect(Slot& s);
  void reset(Slot& s);
  void read(Slot& s);
  void write(Slot& s);
  void complete(Slot& s);
  // The call in flight cancelled and the client dropped without a word.
  void drop(Slot& s);
  // Once the last free instance is taken: the client connected longest that
  // has not sent its whole request (other than s) is dropped.
  void makeRoom(const Slot& s);
  // An overlapped call was made: its completion (at once or later) sets the event.
  void issued(Slot& s, BOOL ok);
  void arm(Slot& s) {
    ResetEvent(s.event);
    s.ov = OVERLAPPED{};
    s.ov.hEvent = s.event;
  }

  const std::wstring name_;
  const std::unique_ptr<void, decltype(&LocalFree)> sd_;
  const Handler handler_;
  const std::shared_ptr<logging::Logger> log_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Duration timeout_;
  HANDLE stop_ = nullptr;
  std::array<Slot, kMaxClients> slots_{};
  std::thread thread_;
};

void PipeServer::issued(Slot& s, BOOL ok) {
  if (ok || GetLastError() == ERROR_IO_PENDING) return;
  reset(s);
}

void PipeServer::connect(Slot& s) {
  arm(s);
  s.state = Slot::State::Connecting;
  s.connectedFirst = false;
  s.request = RequestBuffer();
  s.reply.clear();
  s.written = 0;
  if (ConnectNamedPipe(s.pipe, &s.ov)) return;  // the event is set
  switch (GetLastError()) {
    case ERROR_IO_PENDING: return;
    case ERROR_PIPE_CONNECTED:
      s.connectedFirst = true;
      SetEvent(s.event);
      return;
    default:
      // Connected and gone already (ERROR_NO_DATA), or worse: the next
      // round of the loop tries again.
      DisconnectNamedPipe(s.pipe);
      SetEvent(s.event);
      s.state = Slot::State::Draining;
      s.deadline = clock_->Now();
  }
}

void PipeServer::reset(Slot& s) {
  DisconnectNamedPipe(s.pipe);
  connect(s);
}

void PipeServer::drop(Slot& s) {
  CancelIo(s.pipe);
  DWORD n = 0;
  GetOverlappedResult(s.pipe, &s.ov, &n, TRUE);
  reset(s);
}

void PipeServer::makeRoom(const Slot& s) {
  Slot* oldest = nullptr;
  for (Slot& o : slots_) {
    if (o.state == Slot::State::Connecting) return;  // a place is free
    if (&o == &s || o.state != Slot::State::Reading) continue;
    if (oldest == nullptr || o.connected.Before(oldest->connected)) oldest = &o;
  }
  if (oldest != nullptr) drop(*oldest);
}

void PipeServer::read(Slot& s) {
  arm(s);
  issued(s, ReadFile(s.pipe, s.buf.data(), static_cast<DWORD>(s.buf.size()), nullptr, &s.ov));
}

void PipeServer::write(Slot& s) {
  arm(s);
  issued(s, WriteFile(s.pipe, s.reply.data() + s.written, static_cast<DWORD>(s.reply.size() - s.written),
                      nullptr, &s.ov));
}

void PipeServer::complete(Slot& s) {
  DWORD n = 0;
  const bool ok = GetOverlappedResult(s.pipe, &s.ov, &n, FALSE) != 0;
  switch (s.state) {
    case Slot::State::Connecting:
      if (!ok && !s.connectedFirst && GetLastError() != ERROR_PIPE_CONNECTED) return reset(s);
      s.state = Slot::State::Reading;
      s.connected = clock_->Now();
      s.deadline = s.connected + timeout_;
      makeRoom(s);
      return read(s);
    case Slot::State::Reading:
      if (!ok) return reset(s);  // the client went away
      if (s.request.Feed(std::string_view(s.buf.data(), n)) == RequestBuffer::State::NeedMore) {
        return read(s);
      }
      // Who is asking, for this request: the token is looked at now.
      s.reply = ReplyFor(s.request, AccessOfPipeClient(s.pipe), handler_);
      s.reply += kReplyEnd;
      s.state = Slot::State::Writing;
      s.deadline = clock_->Now() + timeout_;
      return write(s);
    case Slot::State::Writing:
      if (!ok) return reset(s);
      s.written += n;
      if (s.written < s.reply.size()) return write(s);
      // Disconnecting now would drop what the client has not read yet:
      // it closes its end once it has the whole reply (or the deadline
      // set with the reply passes).
      s.state = Slot::State::Draining;
      return read(s);
    case Slot::State::Draining:
      // What a client still sends after its request is read and dropped,
      // so that it can finish writing and read the reply.
      if (ok) return read(s);
      return reset(s);
  }
}

void PipeServer::run() {
  // Every overlapped call is made here: the thread that calls Listen may
  // end before the server does, and a thread's calls end with it.
  for (Slot& s : slots_) connect(s);
  std::array<HANDLE, kMaxClients + 1> handles{};
  for (;;) {
    const base::Instant now = clock_->Now();
    DWORD timeout = INFINITE;
    for (Slot& s : slots_) {
      if (s.state == Slot::State::Connecting) continue;
      if (!now.Before(s.deadline)) {
        drop(s);  // past its deadline
        continue;
      }
      const auto ms = static_cast<DWORD>((s.deadline - now) / base::Millisecond + 1);
      timeout = std::min(timeout, ms);
    }
    handles[0] = stop_;
    for (std::size_t i = 0; i < slots_.size(); ++i) handles[i + 1] = slots_[i].event;
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_TIMEOUT) continue;
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
      complete(slots_[r - WAIT_OBJECT_0 - 1]);
      continue;
    }
    log_->Errorf("control channel: wait: %s", base::SystemErrorText(static_cast<int>(GetLastError())).c_str());
    return;
  }
}

}  // namespace

Caller CallerOfToken(HANDLE token) {
  Caller c;
  // CheckTokenMembership reads a null token as the caller's own.
  if (token == nullptr) return c;
  c.system = isMember(token, WinLocalSystemSid);
  c.admin = isMember(token, WinBuiltinAdministratorsSid);
  c.authenticated = isMember(token, WinAuthenticatedUserSid);
  c.anonymous = isMember(token, WinAnonymousSid) || isMember(token, WinBuiltinGuestsSid);
  c.network = isMember(token, WinNetworkSid);
  return c;
}

Access AccessOfPipeClient(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return Access::None;
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Back to the daemon's own identity before anything else happens.
  if (!RevertToSelf()) {
    if (opened) CloseHandle(token);
    return Access::None;
  }
  if (!opened) return Access::None;
  const Access a = AccessFor(CallerOfToken(token));
  CloseHandle(token);
  return a;
}

base::Result<std::unique_ptr<Server>> Listen(const std::string& path, Handler handler,
                                             std::shared_ptr<logging::Logger> log,
                                             const ServerOptions& opts) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return winError("security descriptor", GetLastError());
  }
  auto server = std::make_unique<PipeServer>(base::Widen(path), std::unique_ptr<void, decltype(&LocalFree)>(sd, LocalFree),
                                             std::move(handler), std::move(log), opts.requestTimeout);
  if (auto st = server->start(); !st) return st.error();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace horolin::control
