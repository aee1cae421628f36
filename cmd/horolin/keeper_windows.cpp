// The Windows claim: the named mutex Global\horolin-clock, which exists as
// long as its holder runs, and a small named section beside it that holds
// the holder's process id and program for the message of a second one.
#include <windows.h>

#include <cstring>

#include "cmd/horolin/keeper.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"

namespace horolin::cmd {

namespace {

constexpr const wchar_t* kMutexName = L"Global\\horolin-clock";
constexpr const wchar_t* kHolderName = L"Global\\horolin-clock-holder";
constexpr DWORD kHolderBytes = 4096;

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// What the holder wrote; empty when it cannot be read (not yet written, or
// the section is not open to this account).
std::string readHolder() {
  Handle map{OpenFileMappingW(FILE_MAP_READ, FALSE, kHolderName)};
  if (map.h == nullptr) return "";
  const void* view = MapViewOfFile(map.h, FILE_MAP_READ, 0, 0, kHolderBytes);
  if (view == nullptr) return "";
  const char* text = static_cast<const char*>(view);
  const std::string holder(text, strnlen(text, kHolderBytes - 1));
  UnmapViewOfFile(view);
  return std::string(base::TrimSpace(holder));
}

}  // namespace

struct ClockKeeper::Held {
  Handle mutex;
  Handle holder;
};

ClockKeeper::ClockKeeper(std::string configPath) : configPath_(std::move(configPath)) {}
ClockKeeper::~ClockKeeper() = default;

std::string ClockKeeper::LockPath(const std::string&) { return ""; }

base::Status ClockKeeper::Claim(logging::Logger& log) {
  if (claimed_) return base::Ok();
  auto held = std::make_unique<Held>();
  held->mutex.h = CreateMutexW(nullptr, FALSE, kMutexName);
  const DWORD code = GetLastError();
  // A mutex made by another account may refuse this one access: it exists all the same.
  if (held->mutex.h == nullptr && code == ERROR_ACCESS_DENIED) return claimedBy(readHolder());
  if (held->mutex.h == nullptr) {
    log.Warnf("cannot create the clock mutex: %s; running without it",
              base::SystemErrorText(static_cast<int>(code)).c_str());
    claimed_ = true;
    return base::Ok();
  }
  if (code == ERROR_ALREADY_EXISTS) return claimedBy(readHolder());
  held->holder.h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kHolderBytes, kHolderName);
  if (held->holder.h != nullptr) {
    if (void* view = MapViewOfFile(held->holder.h, FILE_MAP_WRITE, 0, 0, kHolderBytes)) {
      auto exe = base::ExecutablePath();
      const std::string who = base::Sprintf("process %lu (%s)", GetCurrentProcessId(),
                                            exe ? exe->c_str() : "horolin.exe");
      std::memcpy(view, who.c_str(), std::min<std::size_t>(who.size() + 1, kHolderBytes - 1));
      UnmapViewOfFile(view);
    }
  }
  held_ = std::move(held);
  claimed_ = true;
  return base::Ok();
}

}  // namespace horolin::cmd
