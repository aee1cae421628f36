#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <iterator>
#include <memory>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/control/client.h"
#include "internal/control/protocol.h"

namespace horolin::control {

namespace {

base::Error winError(const std::string& what, DWORD code) {
  base::ErrorKind kind = base::ErrorKind::Other;
  if (code == ERROR_FILE_NOT_FOUND) kind = base::ErrorKind::NotExist;
  if (code == WAIT_TIMEOUT || code == ERROR_SEM_TIMEOUT) kind = base::ErrorKind::Timeout;
  return base::Error(what + ": " + base::SystemErrorText(static_cast<int>(code)), kind,
                     static_cast<int>(code));
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "no one";
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

// The user and the default owner of this process's token, as SIDs.
std::vector<std::vector<BYTE>> ownAccounts() {
  std::vector<std::vector<BYTE>> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  const auto add = [&](TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) return;
    const PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    out.emplace_back(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  };
  add(TokenUser);
  add(TokenOwner);
  CloseHandle(token);
  return out;
}

// Who made the pipe says whether it is the daemon's: its owner is whoever
// created its first instance, and a process can make only its own user,
// or a group its token lets it own objects as, the owner. SYSTEM and
// Administrators are the service and an elevated console; this process's
// own account is a daemon its own user started. Anyone else who made the
// name first, before the daemon, is not believed.
bool trustedOwner(PSID owner) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  for (std::vector<BYTE>& own : ownAccounts()) {
    if (EqualSid(owner, own.data())) return true;
  }
  return false;
}

// "process 1234 (C:\...\x.exe)", as far as it can be told.
std::string serverText(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return "an unknown process";
  std::string text = base::Sprintf("process %lu", static_cast<unsigned long>(pid));
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (proc == nullptr) return text;
  wchar_t image[MAX_PATH * 4];
  DWORD len = static_cast<DWORD>(std::size(image));
  if (QueryFullProcessImageNameW(proc, 0, image, &len)) {
    text += " (" + base::Narrow(std::wstring_view(image, len)) + ")";
  }
  CloseHandle(proc);
  return text;
}

// Before anything is written to the pipe or read from it.
base::Status checkServer(HANDLE pipe, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r =
      GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  const std::unique_ptr<void, decltype(&LocalFree)> hold(sd, LocalFree);
  if (r != ERROR_SUCCESS) {
    return base::Errorf("%s: who made it cannot be told (%s); not believed", path.c_str(),
                        base::SystemErrorText(static_cast<int>(r)).c_str());
  }
  if (trustedOwner(owner)) return base::Ok();
  return base::Errorf("%s is not the daemon's: it was made by %s, not by SYSTEM, Administrators or this user, "
                      "and is served by %s",
                      path.c_str(), sidText(owner).c_str(), serverText(pipe).c_str());
}

// Owns both handles and closes them. The one event serves reads and writes alike, so only one
// transfer may run at a time.
class PipeConnection final : public Connection {
 public:
  PipeConnection(HANDLE pipe, HANDLE event, base::Instant deadline)
      : pipe_(pipe), event_(event), deadline_(deadline), clock_(base::SystemClock()) {}
  ~PipeConnection() override {
    CloseHandle(pipe_);
    CloseHandle(event_);
  }

  base::Status Write(std::string_view data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      auto n = transfer(true, const_cast<char*>(data.data() + sent), data.size() - sent);
      if (!n) return n.error();
      sent += *n;
    }
    return base::Ok();
  }

  void CloseWrite() override {}  // the request's line feed ends it

  base::Result<std::string> ReadAll(std::size_t limit) override {
    std::string reply;
    char buf[4096];
    for (;;) {
      auto n = transfer(false, buf, sizeof buf);
      if (!n) {
        if (n.error().SysCode() == ERROR_BROKEN_PIPE) return reply;  // the server's end closed
        return n.error();
      }
      const std::string_view got(buf, *n);
      const std::size_t end = got.find(kReplyEnd);
      // Without a NUL in this chunk, end is npos and substr takes all of it; with one, the NUL and
      // what follows are dropped, so the limit counts only reply text.
      reply.append(got.substr(0, end));
      if (reply.size() > limit) return base::Errorf("control channel: reply too long");
      if (end != std::string_view::npos) return reply;
    }
  }

 private:
  // One overlapped read or write, bounded by the deadline.
  base::Result<std::size_t> transfer(bool writing, char* data, std::size_t len) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    const DWORD want = static_cast<DWORD>(len);
    const BOOL ok = writing ? WriteFile(pipe_, data, want, nullptr, &ov) : ReadFile(pipe_, data, want, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      return winError(writing ? "write pipe" : "read pipe", GetLastError());
    }
    const base::Duration left = deadline_ - clock_->Now();
    // Rounded up so that the wait does not end early: 1.5 ms left gives 2. Past the deadline it is
    // 0, which still accepts a transfer that has already finished.
    const DWORD ms = left <= 0 ? 0 : static_cast<DWORD>(left / base::Millisecond + 1);
    if (WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) {
      CancelIo(pipe_);
      DWORD n = 0;
      // Cancelling only asks: ov is on the stack and the system may still use it and the caller's
      // buffer, so wait for the call to end before returning.
      GetOverlappedResult(pipe_, &ov, &n, TRUE);
      return base::Error("control channel: no reply in time", base::ErrorKind::Timeout);
    }
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_, &ov, &n, FALSE)) {
      return winError(writing ? "write pipe" : "read pipe", GetLastError());
    }
    return static_cast<std::size_t>(n);
  }

  const HANDLE pipe_;
  const HANDLE event_;
  const base::Instant deadline_;
  const std::shared_ptr<base::Clock> clock_;
};

}  // namespace

base::Result<std::unique_ptr<Connection>> Dial(const std::string& path, base::Instant deadline) {
  const std::wstring name = base::Widen(path);
  const std::shared_ptr<base::Clock> clock = base::SystemClock();
  for (;;) {
    // Identification only: the daemon may look at who we are, never act as us.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (base::Status st = checkServer(h, path); !st) {
        CloseHandle(h);
        return st.error();
      }
      HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (ev == nullptr) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        return winError("CreateEvent", code);
      }
      return std::unique_ptr<Connection>(std::make_unique<PipeConnection>(h, ev, deadline));
    }
    const DWORD code = GetLastError();
    if (code != ERROR_PIPE_BUSY) return winError("open " + path, code);
    // Every instance is taken: wait for one, up to the deadline.
    const base::Duration left = deadline - clock->Now();
    if (left <= 0) return base::Error("open " + path + ": every place is taken", base::ErrorKind::Timeout);
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<base::Duration>(left, base::Second) / base::Millisecond + 1));
  }
}

}  // namespace horolin::control
