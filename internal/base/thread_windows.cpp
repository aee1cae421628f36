// The system's threads (_beginthreadex, so that the C runtime knows them),
// each handed its function on the heap and closed at once.
#include <windows.h>
#include <process.h>

#include <cstdint>
#include <memory>

#include "internal/base/io.h"
#include "internal/base/thread.h"

namespace horolin::base {

namespace {

unsigned __stdcall threadMain(void* arg) {
  const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

Status StartDetached(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  const std::uintptr_t h = _beginthreadex(nullptr, 0, threadMain, owned.get(), 0, nullptr);
  if (h == 0) return Error(SystemErrorText(static_cast<int>(GetLastError())));
  owned.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(h));
  return Ok();
}

}  // namespace horolin::base
