// The service under the real Service Control Manager: the dispatcher that
// connects Execute to it, the event log, the test of how the process was
// started, and the manager and registry operations of installation.
#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <mutex>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/service/handler.h"
#include "internal/service/permissions.h"
#include "internal/service/install.h"
#include "internal/service/service.h"

namespace horolin::service {

// These asserts let numbers cross between the portable handler and Windows without translation:
// Report writes st.State straight into dwCurrentState, and QueryState returns the system's number
// as it is. A constant that drifted would stop the build here instead of telling the manager a
// wrong state.
static_assert(kStateStopped == SERVICE_STOPPED && kStateStartPending == SERVICE_START_PENDING &&
              kStateStopPending == SERVICE_STOP_PENDING && kStateRunning == SERVICE_RUNNING);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN &&
              kAcceptPowerEvent == SERVICE_ACCEPT_POWEREVENT);
// ControlHandler hands on the control and event type as Windows gave them, so the codes for a
// resume must be equal on both sides, or resumes would go unrecognised.
static_assert(kControlPowerEvent == SERVICE_CONTROL_POWEREVENT && power::kResumeSuspend == PBT_APMRESUMESUSPEND &&
              power::kResumeAutomatic == PBT_APMRESUMEAUTOMATIC);
static_assert(kControlStop == SERVICE_CONTROL_STOP &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
// WinEventLog::Report passes its type to ReportEventW unconverted, which holds only while these
// are equal.
static_assert(kEventError == EVENTLOG_ERROR_TYPE && kEventInformation == EVENTLOG_INFORMATION_TYPE);

namespace {

const wchar_t kServiceNameW[] = L"horolin";
const wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Call this straight after the failing function: any other system call in between may overwrite
// the thread's last error. The number is kept beside the text so that a caller can tell one
// failure from another without reading the message.
base::Error LastError() {
  const DWORD code = GetLastError();
  return base::Error(base::SystemErrorText(static_cast<int>(code)), base::ErrorKind::Other,
                     static_cast<int>(code));
}

// For the registry functions, which return their error code and do not leave it in GetLastError.
base::Error CodeError(LONG code) {
  return base::Error(base::SystemErrorText(static_cast<int>(code)), base::ErrorKind::Other,
                     static_cast<int>(code));
}

// ---- event log

class WinEventLog final : public EventLog {
 public:
  // Takes over h, which must not be null: the destructor deregisters it unchecked, and
  // OpenWinEventLog constructs one only after testing the handle.
  explicit WinEventLog(HANDLE h) : h_(h) {}
  ~WinEventLog() override { DeregisterEventSource(h_); }
  WinEventLog(const WinEventLog&) = delete;
  WinEventLog& operator=(const WinEventLog&) = delete;

  void Report(std::uint16_t type, std::uint32_t eventID, const std::string& message) override {
    const std::wstring text = base::Widen(message);
    // The array holds a pointer into text, so text has to outlive the ReportEventW call. The
    // message travels as the single insertion string; eventID selects the template it is put into.
    LPCWSTR strings[1] = {text.c_str()};
    ReportEventW(h_, type, 0, eventID, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE h_;
};

// Returns null when the log cannot be opened, so whoever calls openEventLog has to be ready for
// having none.
std::unique_ptr<EventLog> OpenWinEventLog(const std::string& source) {
  HANDLE h = RegisterEventSourceW(nullptr, base::Widen(source).c_str());
  if (h == nullptr) return nullptr;
  return std::make_unique<WinEventLog>(h);
}

// ---- dispatcher

// What the manager's callbacks share with RunService. The callbacks carry no
// context of ours until the control handler is registered, so ServiceMain
// finds it here; there is one service per process.
struct Dispatch {
  ntpService svc;
  // Both queues have the default capacity 0, so each Send is a handover: a sender goes on only
  // when the other side has taken the value or the queue is closed. A side that stops receiving
  // without closing its queue would leave the sender waiting for good.
  Queue<ControlRequest> requests;
  Queue<ServiceStatus> statuses;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  // Guarded by mu: ServiceMain's thread writes it while ControlHandler, on the dispatcher's
  // thread, copies it into each request.
  ServiceStatus current;  // the status reported last
  // This and started are written in ServiceMain and read by RunService after the dispatcher call
  // has returned, so they go without the lock.
  base::Status registerError;
  bool started = false;
};

Dispatch* gDispatch = nullptr;

// Records st as the current status, then tells the manager. The lock covers the record alone and
// is released before the system call, so a control arriving meanwhile is not held up by it. The
// handle must be registered first.
void Report(Dispatch& d, const ServiceStatus& st, DWORD win32Exit, DWORD specificExit) {
  {
    std::lock_guard lock(d.mu);
    d.current = st;
  }
  SERVICE_STATUS ss{};
  ss.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ss.dwCurrentState = st.State;
  // Accepted controls are copied bit by bit, so a bit outside these three never reaches the
  // manager. Stop and shutdown together give 0x1 | 0x4 = 0x5.
  if (st.Accepts & kAcceptStop) ss.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  if (st.Accepts & kAcceptShutdown) ss.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (st.Accepts & kAcceptPowerEvent) ss.dwControlsAccepted |= SERVICE_ACCEPT_POWEREVENT;
  ss.dwWin32ExitCode = win32Exit;
  ss.dwServiceSpecificExitCode = specificExit;
  ss.dwCheckPoint = st.CheckPoint;
  ss.dwWaitHint = st.WaitHint;
  SetServiceStatus(d.handle, &ss);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ControlRequest req;
  req.Cmd = control;
  req.EventType = eventType;
  // Carried as a plain number. Send returns when the request is taken, not when it is handled, so
  // what the pointer leads to must not be relied on after that.
  req.EventData = reinterpret_cast<std::uintptr_t>(eventData);
  {
    std::lock_guard lock(d->mu);
    req.CurrentStatus = d->current;
  }
  // Waits until Execute has taken it, so requests reach it one at a time;
  // once Execute has returned the queue is closed and this returns at once.
  d->requests.Send(req);
  // Returned for every control, also when the closed queue has dropped the request; the outcome of
  // a stop is seen in the statuses reported later, not here.
  return NO_ERROR;
}

// Runs on a thread the dispatcher makes. Execute gets a further thread of its own, because this
// one has to keep receiving statuses: they are handed over unbuffered, so Execute would block at
// its first status if both shared a thread.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *gDispatch;
  // Set before anything can fail, so RunService can tell a dispatcher that returned without ever
  // calling ServiceMain from a service that ran.
  d.started = true;
  d.handle = RegisterServiceCtrlHandlerExW(kServiceNameW, ControlHandler, &d);
  if (d.handle == nullptr) {
    // Without a handle no status can be reported, so the error is left for RunService to return.
    d.registerError = base::Wrap(LastError(), "register service control handler: ");
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(base::Narrow(argv[i]));

  ExitResult result;
  std::thread exec([&] {
    result = d.svc.Execute(args, d.requests, d.statuses);
    // Closing requests releases a ControlHandler still waiting in Send, and makes later ones
    // return at once. Closing statuses is what ends the receive loop below; without it the join
    // would never be reached.
    d.requests.Close();
    d.statuses.Close();
  });
  while (auto st = d.statuses.Receive()) {
    // Once the manager hears "stopped", the dispatcher call in the main
    // thread returns and the process may end before the exit codes below
    // are reported, turning a failure into a clean stop. Execute reports
    // stopped only just before it returns, so the final report stands in
    // for it.
    if (st->State == kStateStopped) {
      std::lock_guard lock(d.mu);
      d.current = *st;
      continue;
    }
    Report(d, *st, NO_ERROR, 0);
  }
  // result is written by the other thread and may be read only after this join.
  exec.join();
  // The manager looks at the second code only when the first is ERROR_SERVICE_SPECIFIC_ERROR. A
  // Code of 3 is thus reported as (ERROR_SERVICE_SPECIFIC_ERROR, 3) when it is the service's own,
  // and as (3, 0) when it is a system error.
  if (result.ServiceSpecific) {
    Report(d, ServiceStatus{kStateStopped, 0, 0, 0}, ERROR_SERVICE_SPECIFIC_ERROR, result.Code);
  } else {
    Report(d, ServiceStatus{kStateStopped, 0, 0, 0}, result.Code, 0);
  }
}

// ---- installation

class ScHandle {
 public:
  // Takes ownership of h; null is allowed and is not closed.
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // For passing to a function that opens a key. Use it once, on an empty RegKey: a second open
  // would overwrite the handle held, which would then never be closed.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

class WinService final : public ServiceHandle {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  base::Status SetDescription(const std::string& text) override {
    // A named, writable copy, since the structure wants a non-const pointer that stays valid
    // through the call.
    std::wstring w = base::Widen(text);
    SERVICE_DESCRIPTIONW desc{w.data()};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) return LastError();
    return base::Ok();
  }
  base::Result<bool> HasRecovery() override {
    DWORD needed = 0;
    // Called without a buffer, this is expected to fail and only fills in needed. A size still 0
    // means that the query itself failed, for example for lack of access.
    QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    if (needed == 0) return LastError();
    std::vector<BYTE> buf(needed);
    if (!QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), needed, &needed)) {
      return LastError();
    }
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    return fa->cActions > 0;
  }
  base::Status SetRecovery(const Recovery& recovery) override {
    std::vector<SC_ACTION> actions;
    for (base::Duration d : recovery.restartDelays) {
      // The manager counts delays in milliseconds but the reset period below in seconds: a delay
      // of 5 s becomes 5000, a reset period of one hour 3600.
      actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(d / base::Millisecond)});
    }
    // The manager repeats the last action for all further failures. With two delays the list has
    // three entries: the first two failures restart the service, the third and later ones do
    // nothing until the count is reset. Without this entry it would restart for ever.
    actions.push_back({SC_ACTION_NONE, 0});  // after the last restart
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(recovery.resetPeriod / base::Second);
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    // Restarting needs SERVICE_START on the handle, which Open and Create ask for.
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return LastError();
    return base::Ok();
  }
  // Only asks for the stop. The service may still be stopping when this returns; QueryState tells
  // when it has ended.
  base::Status Stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) return LastError();
    return base::Ok();
  }
  base::Result<std::uint32_t> QueryState() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                              sizeof st, &needed)) {
      return LastError();
    }
    return static_cast<std::uint32_t>(st.dwCurrentState);
  }
  // Marks the service for deletion. The manager removes it once it has stopped and every open
  // handle to it is closed, the one held here included.
  base::Status Delete() override {
    if (!DeleteService(h_.get())) return LastError();
    return base::Ok();
  }
  base::Result<std::string> CommandLine() override {
    DWORD needed = 0;
    QueryServiceConfigW(h_.get(), nullptr, 0, &needed);
    if (needed == 0) return LastError();
    std::vector<BYTE> buf(needed);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), qc, needed, &needed)) return LastError();
    // The path points into buf, so it is converted to a string of its own before buf goes away.
    return qc->lpBinaryPathName ? base::Narrow(qc->lpBinaryPathName) : std::string();
  }
  // SERVICE_NO_CHANGE and the null arguments leave start type, account, dependencies and the rest
  // as they are; only the command line and the display name are written.
  base::Status ChangeProgram(const std::string& displayName, const std::string& commandLine) override {
    if (!ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              base::Widen(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              base::Widen(displayName).c_str())) {
      return LastError();
    }
    return base::Ok();
  }
  base::Status Reconfigure(const std::string& displayName, const std::string& commandLine) override {
    // An empty list (two NULs) drops every dependency; "" is LocalSystem's
    // password. The load order group is left as it is: an empty one would
    // be written as a value of its own, which a new service does not have.
    static const wchar_t kNoDependencies[2] = {0, 0};
    // Type, start type and error control repeat those in Create, so an updated service ends up
    // like a new one. Change them in both places.
    if (!ChangeServiceConfigW(h_.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_IGNORE, base::Widen(commandLine).c_str(), nullptr, nullptr,
                              kNoDependencies, L"LocalSystem", L"",
                              base::Widen(displayName).c_str())) {
      return LastError();
    }
    return base::Ok();
  }

 private:
  ScHandle h_;
};

class WinManager final : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}

  base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    // Full access, because the one handle serves everything WinService does: query, configure,
    // stop and delete. An account without these rights fails here and not halfway through.
    SC_HANDLE s = OpenServiceW(h_.get(), base::Widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return LastError();
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinService>(s));
  }

  base::Result<std::unique_ptr<ServiceHandle>> Create(const std::string& name,
                                                      const std::string& displayName,
                                                      const std::string& commandLine) override {
    // The null account and password at the end mean LocalSystem, which Reconfigure has to name
    // outright because there null means no change.
    SC_HANDLE s = CreateServiceW(h_.get(), base::Widen(name).c_str(),
                                 base::Widen(displayName).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_IGNORE, base::Widen(commandLine).c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return LastError();
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinService>(s));
  }

 private:
  ScHandle h_;
};

class WinPlatform final : public ServicePlatform {
 public:
  base::Result<std::string> ExecutablePath() override { return base::ExecutablePath(); }

  base::Result<std::unique_ptr<ServiceManager>> Connect() override {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (m == nullptr) return LastError();
    return std::unique_ptr<ServiceManager>(std::make_unique<WinManager>(m));
  }

  base::Status RegisterEventSource(const std::string& name) override {
    RegKey app;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_CREATE_SUB_KEY, app.out());
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    RegKey key;
    DWORD disposition = 0;
    // Opens the key if it exists and creates it if not; disposition tells which, and decides
    // whether the values below are written.
    rc = RegCreateKeyExW(app.get(), base::Widen(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE, nullptr, key.out(), &disposition);
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    // A source registered before keeps its values.
    if (disposition == REG_OPENED_EXISTING_KEY) return base::Ok();
    const DWORD custom = 1;
    rc = RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&custom), sizeof custom);
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    const std::wstring file = base::Widen(kEventMessageFile);
    // The size is in bytes and counts the terminating NUL: a path of 10 characters takes (10 + 1)
    // * 2 = 22.
    rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    const DWORD types = kEventTypesSupported;
    rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&types), sizeof types);
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    return base::Ok();
  }

  base::Status RemoveEventSource(const std::string& name) override {
    RegKey app;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_SET_VALUE, app.out());
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    // A source that is not registered comes back as an error with the system's code, not as
    // success.
    rc = RegDeleteKeyW(app.get(), base::Widen(name).c_str());
    if (rc != ERROR_SUCCESS) return CodeError(rc);
    return base::Ok();
  }

  std::shared_ptr<base::Clock> Clock() override { return base::SystemClock(); }
  SecurityReader Security() override { return SystemSecurityReader(); }
  std::string UserSid() override { return CurrentUserSid(); }
};

}  // namespace

std::unique_ptr<ServicePlatform> NewServicePlatform() { return std::make_unique<WinPlatform>(); }

bool IsWindowsService() {
  // The manager starts a service's process from services.exe. A session
  // test would not do: under Wine every process, services.exe included,
  // runs in the same session.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool haveParent = false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  // The first walk finds this process to learn its parent's id, the second finds the parent's
  // name. Two are needed because the parent may be listed before this process. If the snapshot or
  // either search fails, the answer is false.
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      haveParent = true;
      break;
    }
  }
  bool fromSCM = false;
  if (haveParent) {
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
      if (pe.th32ProcessID != parent) continue;
      std::wstring name = pe.szExeFile;
      const std::size_t slash = name.find_last_of(L"\\/");
      // Compares the bare name in lower case, so "C:\Windows\System32\Services.exe" would match as
      // "services.exe".
      if (slash != std::wstring::npos) name = name.substr(slash + 1);
      for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
      fromSCM = name == L"services.exe";
      break;
    }
  }
  CloseHandle(snap);
  return fromSCM;
}

base::Status RunService(const std::string& configPath, std::shared_ptr<logging::Logger> log,
                        RunFunc run, std::shared_ptr<power::Hub> power) {
  if (gDispatch != nullptr) return base::Error("the service is already running");
  // Not every dispatcher refuses a process that the manager did not start
  // (Wine's returns at once, with success), so ask first.
  if (!IsWindowsService()) return base::Error("not started by the Service Control Manager");
  Dispatch d;
  d.svc.configPath = configPath;
  d.svc.log = std::move(log);
  d.svc.run = std::move(run);
  d.svc.power = std::move(power);
  d.svc.openEventLog = OpenWinEventLog;
  // configPath is captured by value, so the function does not depend on the caller's string. It
  // needs the loaded configuration because ServiceFiles takes the certificate, key and output
  // paths from it. On success it returns the paths that could not be checked.
  d.svc.checkPermissions = [configPath](const config::Config& cfg) -> base::Result<std::vector<std::string>> {
    auto exe = base::ExecutablePath();
    if (!exe) return exe.error();
    return CheckPermissions(ServiceFiles(*exe, configPath, &cfg), SystemSecurityReader(), CurrentUserSid());
  };
  // Must be set before the dispatcher starts, since ServiceMain dereferences it unchecked.
  // Pointing at a local works because the dispatcher call below blocks until the service has
  // stopped.
  gDispatch = &d;

  wchar_t name[] = L"horolin";
  // The entry of nulls marks the end of the table.
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  // Taken at once, before another call can replace the last error.
  const base::Error err = ok ? base::Error("") : LastError();
  gDispatch = nullptr;
  if (!ok) return base::Wrap(err, "start service dispatcher: ");
  // The dispatcher can succeed although the service never got going, so these two checks come
  // after it. The exit code of Execute is not returned here; it went to the manager in the final
  // report.
  if (!d.registerError) return d.registerError;
  if (!d.started) return base::Error("the Service Control Manager did not start the service");
  return base::Ok();
}

}  // namespace horolin::service
