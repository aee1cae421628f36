/*
 * Looks up a file's size in bytes by path, from its attributes and without a file handle.
 */
#include <windows.h>

#include "internal/base/format.h"
#include "internal/base/win.h"
#include "internal/logging/rotate.h"

namespace horolin::logging {

base::Result<std::int64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(base::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    // Read before another call can replace it.
    const DWORD code = GetLastError();
    return base::Error(base::Sprintf("stat %s: %s", path.c_str(),
                                     base::SystemErrorText(static_cast<int>(code)).c_str()));
  }
  // The high half counts units of 2^32 bytes: high 1 and low 5 make 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                   data.nFileSizeLow);
}

}  // namespace horolin::logging
