/*
 * Connects to the manager, opens the service and reads one status, turning a failure at any step
 * into 0, so a caller cannot tell an absent service from an unreadable one.
 */
#include <windows.h>

#include "internal/base/win.h"
#include "internal/service/timeservice.h"

namespace horolin::service {

namespace {

struct ScHandle {
  SC_HANDLE h;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

}  // namespace

std::uint32_t queryTimeServiceState() {
  // Only the rights to connect and to read one status: any account has them.
  const ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.h == nullptr) return 0;
  // Declared after scm and so closed before it; both handles are released on every return path.
  const ScHandle svc(OpenServiceW(scm.h, base::Widen(kTimeServiceName).c_str(), SERVICE_QUERY_STATUS));
  if (svc.h == nullptr) return 0;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                            &needed)) {
    return 0;
  }
  return static_cast<std::uint32_t>(st.dwCurrentState);
}

}  // namespace horolin::service
