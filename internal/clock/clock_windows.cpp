/*
 * Implements SystemTimeAPI with Win32 calls and builds the system adjuster of a Windows build on
 * top of it. The kernel32 functions for reading and setting the time are looked up by name at run
 * time, so a system without the precise calls still loads the program and gets an error from them
 * instead. Each lookup runs once per process and its outcome, pointer or error code, is shared by
 * every WindowsSystemTime object. Setting the time or its adjustment needs the system-time
 * privilege, so EnablePrivilege has to come before those calls.
 */
#include "internal/clock/clock_windows.h"

#include <windows.h>

#include <mutex>

#include "internal/base/io.h"
#include "internal/base/win.h"

namespace horolin::clock {

namespace {

base::Error systemError(DWORD code) {
  return base::Error(base::SystemErrorText(static_cast<int>(code)), base::ErrorKind::Other,
                     static_cast<int>(code));
}

// Call this straight after the failed call: a later Win32 call on the same thread may replace the
// code.
base::Error lastError() { return systemError(GetLastError()); }

// kernel32 from the system directory only, never from beside the exe.
HMODULE kernel32(DWORD& err) {
  static DWORD loadErr = 0;
  // Initialised once, even with several threads arriving together. The module is never freed, so
  // pointers taken from it stay valid, and a failed load is not retried: loadErr keeps its code
  // for later callers.
  static const HMODULE h = [] {
    HMODULE m = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) loadErr = GetLastError();
    return m;
  }();
  err = loadErr;
  return h;
}

// An entry point looked up on its first use.
template <class Fn>
class Kernel32Proc {
 public:
  explicit Kernel32Proc(const char* name) : name_(name) {}

  // nullptr when the lookup failed; Error() then tells why.
  Fn Get() {
    // A failed lookup counts as done too, so it is never repeated. Threads arriving meanwhile wait
    // here, which lets fn_ and err_ be read afterwards without a lock.
    std::call_once(once_, [this] {
      DWORD loadErr = 0;
      HMODULE k = kernel32(loadErr);
      if (k == nullptr) {
        err_ = loadErr;
        return;
      }
      FARPROC p = GetProcAddress(k, name_);
      if (p == nullptr) {
        err_ = GetLastError();
        return;
      }
      fn_ = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
    });
    return fn_;
  }
  // Meaningful only after Get has returned nullptr; until then err_ is 0, the code for success.
  base::Error Error() const { return systemError(err_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers here pass string
  // literals.
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
  DWORD err_ = 0;
};

using GetSystemTimeAdjustmentFn = BOOL(WINAPI*)(PDWORD, PDWORD, PBOOL);
using SetSystemTimeAdjustmentFn = BOOL(WINAPI*)(DWORD, BOOL);
using SetSystemTimeFn = BOOL(WINAPI*)(const SYSTEMTIME*);
using GetSystemTimeAsFileTimeFn = void(WINAPI*)(LPFILETIME);
using GetSystemTimeAdjustmentPreciseFn = BOOL(WINAPI*)(PDWORD64, PDWORD64, PBOOL);
using SetSystemTimeAdjustmentPreciseFn = BOOL(WINAPI*)(DWORD64, BOOL);

// Built on the first call and returned by reference, because the once_flag cannot be copied and
// the lookup result must be shared.
Kernel32Proc<GetSystemTimeAdjustmentFn>& procGetSystemTimeAdjustment() {
  static Kernel32Proc<GetSystemTimeAdjustmentFn> p("GetSystemTimeAdjustment");
  return p;
}
Kernel32Proc<SetSystemTimeAdjustmentFn>& procSetSystemTimeAdjustment() {
  static Kernel32Proc<SetSystemTimeAdjustmentFn> p("SetSystemTimeAdjustment");
  return p;
}
Kernel32Proc<SetSystemTimeFn>& procSetSystemTime() {
  static Kernel32Proc<SetSystemTimeFn> p("SetSystemTime");
  return p;
}
// Declared with the others; the clock is read through base::SystemClock().
Kernel32Proc<GetSystemTimeAsFileTimeFn>& procGetSystemTimeAsFileTime() {
  static Kernel32Proc<GetSystemTimeAsFileTimeFn> p("GetSystemTimeAsFileTime");
  return p;
}

// Only Windows 10 and Server 2016 on have these.
Kernel32Proc<GetSystemTimeAdjustmentPreciseFn>& procGetSystemTimeAdjustmentPrecise() {
  static Kernel32Proc<GetSystemTimeAdjustmentPreciseFn> p("GetSystemTimeAdjustmentPrecise");
  return p;
}
Kernel32Proc<SetSystemTimeAdjustmentPreciseFn>& procSetSystemTimeAdjustmentPrecise() {
  static Kernel32Proc<SetSystemTimeAdjustmentPreciseFn> p("SetSystemTimeAdjustmentPrecise");
  return p;
}

// A missing optional entry point, told apart from a failed call.
template <class Fn>
base::Error missing(Kernel32Proc<Fn>& proc) {
  const base::Error e = proc.Error();
  // Text and code stay and only the kind changes: a lookup that failed with code 127 still reports
  // 127, but as NotExist. A precise call that is found and then fails keeps the kind Other.
  return base::Error(e.Message(), base::ErrorKind::NotExist, e.SysCode());
}

class WindowsSystemTime final : public SystemTimeAPI {
 public:
  base::Result<TimeAdjustment> GetSystemTimeAdjustment() override {
    auto& proc = procGetSystemTimeAdjustment();
    auto fn = proc.Get();
    if (fn == nullptr) return proc.Error();
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!fn(&adjustment, &increment, &disabled)) return lastError();
    return TimeAdjustment{adjustment, increment, disabled != FALSE};
  }

  base::Status SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) override {
    auto& proc = procSetSystemTimeAdjustment();
    auto fn = proc.Get();
    if (fn == nullptr) return proc.Error();
    if (!fn(adjustment, disabled ? TRUE : FALSE)) return lastError();
    return base::Ok();
  }

  base::Result<PreciseTimeAdjustment> GetSystemTimeAdjustmentPrecise() override {
    auto& proc = procGetSystemTimeAdjustmentPrecise();
    auto fn = proc.Get();
    if (fn == nullptr) return missing(proc);
    DWORD64 adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!fn(&adjustment, &increment, &disabled)) return lastError();
    return PreciseTimeAdjustment{adjustment, increment, disabled != FALSE};
  }

  base::Status SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) override {
    auto& proc = procSetSystemTimeAdjustmentPrecise();
    auto fn = proc.Get();
    if (fn == nullptr) return missing(proc);
    if (!fn(adjustment, disabled ? TRUE : FALSE)) return lastError();
    return base::Ok();
  }

  base::Status SetSystemTime(const SystemTime& utc) override {
    auto& proc = procSetSystemTime();
    auto fn = proc.Get();
    if (fn == nullptr) return proc.Error();
    SYSTEMTIME st{};
    st.wYear = utc.wYear;
    st.wMonth = utc.wMonth;
    st.wDayOfWeek = utc.wDayOfWeek;
    st.wDay = utc.wDay;
    st.wHour = utc.wHour;
    st.wMinute = utc.wMinute;
    st.wSecond = utc.wSecond;
    st.wMilliseconds = utc.wMilliseconds;
    if (!fn(&st)) return lastError();
    return base::Ok();
  }

  base::Status EnablePrivilege(const std::string& name) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return lastError();
    }
    // Declared only once the token is open, and closes it on every return below. The returned
    // error is built before this destructor runs, so CloseHandle cannot disturb its code.
    struct Closer {
      HANDLE h;
      ~Closer() { CloseHandle(h); }
    } closer{token};
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, base::Widen(name).c_str(), &luid)) return lastError();
    // The structure has room for one entry, which is all that is passed.
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Success says only that the call worked: a privilege the account lacks
    // makes the clock call that follows fail instead.
    if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) return lastError();
    return base::Ok();
  }
};

}  // namespace

std::shared_ptr<SystemTimeAPI> NewWindowsSystemTime() { return std::make_shared<WindowsSystemTime>(); }

// Stops at the first legacy function that cannot be found and returns its error. The precise calls
// are left out because a system may lack them. Later calls reuse these lookups.
base::Status ResolveKernel32() {
  if (procGetSystemTimeAdjustment().Get() == nullptr) return procGetSystemTimeAdjustment().Error();
  if (procSetSystemTimeAdjustment().Get() == nullptr) return procSetSystemTimeAdjustment().Error();
  if (procSetSystemTime().Get() == nullptr) return procSetSystemTime().Error();
  if (procGetSystemTimeAsFileTime().Get() == nullptr) return procGetSystemTimeAsFileTime().Error();
  return base::Ok();
}

SystemAdjuster NewSystemAdjuster() {
  auto clock = base::SystemClock();
  // The adjuster and the caller get the same clock, so Step's target is computed from the clock
  // the caller reads. value() is taken unchecked because New reports no error, even when its first
  // read fails.
  return {WindowsAdjuster::New(NewWindowsSystemTime(), clock).value(), clock};
}

}  // namespace horolin::clock
