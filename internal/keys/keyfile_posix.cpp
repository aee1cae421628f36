// The key file natively: checked on the descriptor that is read, so that a
// file swapped in after the check is never the one believed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/keys/keyfile.h"

namespace horolin::keys {

// Every check below is made on the descriptor that is later read, so path is resolved just once;
// the unnamed warnings argument is left untouched here.
base::Result<std::string> ReadPrivateFile(const std::string& path, std::vector<std::string>&) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; it opens at once and the
  // regular-file check then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved first, since building the message may overwrite it.
    const int code = errno;
    return base::Error(base::Sprintf("keyfile %s: %s", path.c_str(), base::SystemErrorText(code).c_str()),
                       code == ENOENT ? base::ErrorKind::NotExist : base::ErrorKind::Other, code);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Errorf("keyfile %s: %s", path.c_str(), base::SystemErrorText(errno).c_str());
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("keyfile %s: not a regular file", path.c_str());
  if (st.st_uid != ::geteuid()) {
    return base::Errorf("keyfile %s is owned by uid %u, not by uid %u that horolin runs as", path.c_str(),
                        static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  }
  // Any group or other bit refuses the file: 0640 & 077 is 040 and fails, while 0600 and 0400 both
  // give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return base::Errorf("keyfile %s is open to others (mode %04o): only its owner may read it (chmod 600)",
                        path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("keyfile %s: %s", path.c_str(), base::SystemErrorText(errno).c_str());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size is tested after the append, so a file of exactly kMaxKeyFile bytes passes and out
    // overshoots by at most one buffer.
    if (out.size() > kMaxKeyFile) {
      std::fill(out.begin(), out.end(), '\0');
      return base::Errorf("keyfile %s: more than %zu bytes", path.c_str(), kMaxKeyFile);
    }
  }
  std::fill(buf, buf + sizeof buf, '\0');
  return out;
}

}  // namespace horolin::keys
