/*
 * Writes a whole buffer to a named file through the wide Win32 calls, flushes it to the device and
 * closes the handle, turning a failing call's code into an Error.
 */
#include <windows.h>

#include "internal/base/atomicfile.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/win.h"

namespace horolin::base {

namespace {

Error sysError(const char* op, const std::string& path, DWORD code) {
  const ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                             ? ErrorKind::NotExist
                             : ErrorKind::Other;
  return Error(Sprintf("%s %s: %s", op, path.c_str(), SystemErrorText(static_cast<int>(code)).c_str()),
               kind, static_cast<int>(code));
}

}  // namespace

Status WriteFileFlushed(const std::string& path, std::string_view data) {
  // Others may open the file for reading meanwhile, but not for writing. CREATE_ALWAYS empties an
  // existing file.
  const HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", path, GetLastError());
  // Holds the first failure while control runs on to CloseHandle, so the handle is closed on each
  // path and a close error never replaces an earlier one.
  Status st = Ok();
  DWORD written = 0;
  if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    st = sysError("write", path, GetLastError());
  } else if (!FlushFileBuffers(h)) {
    st = sysError("flush", path, GetLastError());
  }
  if (!CloseHandle(h) && st) st = sysError("close", path, GetLastError());
  return st;
}

}  // namespace horolin::base
