/*
 * Writes a whole buffer to a named file and reports success only once the data is flushed to the
 * device and the descriptor is closed. Errors carry the operation, the path and the errno value.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/atomicfile.h"
#include "internal/base/format.h"
#include "internal/base/io.h"

namespace horolin::base {

namespace {

Error sysError(const char* op, const std::string& path, int code) {
  return Error(Sprintf("%s %s: %s", op, path.c_str(), SystemErrorText(code).c_str()),
               code == ENOENT ? ErrorKind::NotExist : ErrorKind::Other, code);
}

}  // namespace

Status WriteFileFlushed(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return sysError("write", path, code);
    }
    // A short write is no failure: the loop sends the rest from done.
    done += static_cast<std::size_t>(n);
  }
  // fsync gives EINVAL for a descriptor that cannot be synced, such as a pipe.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int code = errno;
    ::close(fd);
    return sysError("flush", path, code);
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  return Ok();
}

}  // namespace horolin::base
