/*
 * Looks up a file's size in bytes by path, following symbolic links; failure comes back as an
 * error.
 */
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/logging/rotate.h"

namespace horolin::logging {

base::Result<std::int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved before a later call can change errno.
    const int code = errno;
    return base::Error(base::Sprintf("stat %s: %s", path.c_str(), base::SystemErrorText(code).c_str()));
  }
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace horolin::logging
