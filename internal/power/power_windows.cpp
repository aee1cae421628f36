// The system's events on Windows: NotifyIpInterfaceChange for the network
// and, in console mode, a hidden top-level window on a thread of its own
// for WM_POWERBROADCAST. A message-only window receives no broadcasts; it
// stands in only where no top-level window can be made (a system without
// a display driver, such as Wine without one), so that the window's own
// handling still runs when a message is sent to it.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <future>
#include <utility>
#include <thread>

#include "internal/base/format.h"
#include "internal/power/power.h"

namespace horolin::power {

namespace {

const wchar_t kWindowClass[] = L"horolin-power";

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_POWERBROADCAST) {
    auto* hub = reinterpret_cast<Hub*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const char* how = ResumeText(static_cast<std::uint32_t>(wParam));
    if (hub != nullptr && how != nullptr) hub->Post(Event::Resumed, how);
    return TRUE;
  }
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

VOID NETIOAPI_API_ onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification) return;
  static_cast<Hub*>(context)->Post(Event::NetworkChanged, "an interface changed");
}

class WinWatch final : public Watch {
 public:
  explicit WinWatch(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  ~WinWatch() override {
    if (notify_ != nullptr) CancelMibChangeNotify2(notify_);
    if (thread_.joinable()) {
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      thread_.join();
    }
  }
  WinWatch(const WinWatch&) = delete;
  WinWatch& operator=(const WinWatch&) = delete;

  bool WatchesNetwork() const override { return notify_ != nullptr; }
  std::uintptr_t Window() const override { return reinterpret_cast<std::uintptr_t>(hwnd_); }

  void watchNetwork() {
    HANDLE h = nullptr;
    if (NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, hub_.get(), FALSE, &h) == NO_ERROR) notify_ = h;
  }

  base::Status startWindow() {
    std::promise<std::pair<HWND, DWORD>> made;
    std::future<std::pair<HWND, DWORD>> window = made.get_future();
    Hub* hub = hub_.get();
    thread_ = std::thread([hub, &made] {
      HINSTANCE inst = GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = windowProc;
      wc.hInstance = inst;
      wc.lpszClassName = kWindowClass;
      RegisterClassExW(&wc);  // fails harmlessly when a watch before registered it
      HWND hwnd = CreateWindowExW(0, kWindowClass, L"horolin", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  inst, nullptr);
      if (hwnd == nullptr) {
        hwnd = CreateWindowExW(0, kWindowClass, L"horolin", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst,
                               nullptr);
      }
      const DWORD code = hwnd == nullptr ? GetLastError() : 0;
      if (hwnd != nullptr) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(hub));
      made.set_value({hwnd, code});
      if (hwnd == nullptr) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    const auto [hwnd, code] = window.get();
    hwnd_ = hwnd;
    if (hwnd_ == nullptr) {
      thread_.join();
      return base::Errorf("create the power window: error %lu", static_cast<unsigned long>(code));
    }
    return base::Ok();
  }

 private:
  const std::shared_ptr<Hub> hub_;
  HANDLE notify_ = nullptr;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Watch>> StartWatch(std::shared_ptr<Hub> hub, bool powerWindow) {
  auto w = std::make_unique<WinWatch>(std::move(hub));
  if (powerWindow) {
    if (base::Status st = w->startWindow(); !st) return st.error();
  }
  w->watchNetwork();
  return std::unique_ptr<Watch>(std::move(w));
}

}  // namespace horolin::power
