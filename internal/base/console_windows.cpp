/*
 * Standard output and error through their Win32 handles, with a wide path for a console and a byte
 * path for files and pipes. Both write in a loop, because one call may take only part of the data.
 */
#include <windows.h>

#include "internal/base/console.h"

namespace horolin::base {

namespace {

class HandleStream final : public StdStream {
 public:
  explicit HandleStream(DWORD which) : which_(which) {}

  // GetConsoleMode succeeds only on a console handle; a file, a pipe or a
  // missing handle makes it fail.
  bool IsConsole() override {
    DWORD mode = 0;
    const HANDLE h = handle();
    // The file type is checked first, so a disk file or a pipe is ruled out before the console
    // query.
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
           GetConsoleMode(h, &mode) != 0;
  }

  bool WriteWide(std::u16string_view text) override {
    while (!text.empty()) {
      DWORD written = 0;
      if (!WriteConsoleW(handle(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
          written == 0) {
        return false;
      }
      // For WriteConsoleW written counts UTF-16 units, not bytes, which matches the view.
      text.remove_prefix(std::min<std::size_t>(written, text.size()));
    }
    return true;
  }

  bool WriteBytes(std::string_view data) override {
    while (!data.empty()) {
      DWORD written = 0;
      if (!::WriteFile(handle(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
          written == 0) {
        return false;
      }
      data.remove_prefix(std::min<std::size_t>(written, data.size()));
    }
    return true;
  }

 private:
  // Looked up for each use, so a handle replaced with SetStdHandle is used from the next call on.
  HANDLE handle() const { return GetStdHandle(which_); }
  DWORD which_;
};

}  // namespace

std::shared_ptr<StdStream> StdoutStream() {
  static const auto s = std::make_shared<HandleStream>(STD_OUTPUT_HANDLE);
  return s;
}
std::shared_ptr<StdStream> StderrStream() {
  static const auto s = std::make_shared<HandleStream>(STD_ERROR_HANDLE);
  return s;
}

}  // namespace horolin::base
