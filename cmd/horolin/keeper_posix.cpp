// The native claim: an advisory lock on a file beside the configuration,
// which holds the holder's process id and program. The lock goes with the
// process; the file stays, and the next holder rewrites it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/horolin/keeper.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"

namespace horolin::cmd {

struct ClockKeeper::Held {
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

ClockKeeper::ClockKeeper(std::string configPath) : configPath_(std::move(configPath)) {}
ClockKeeper::~ClockKeeper() = default;

std::string ClockKeeper::LockPath(const std::string& configPath) { return configPath + ".lock"; }

base::Status ClockKeeper::Claim(logging::Logger& log) {
  if (claimed_) return base::Ok();
  const std::string path = LockPath(configPath_);
  auto held = std::make_unique<Held>();
  held->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (held->fd < 0) {
    log.Warnf("cannot create the clock lock %s: %s; running without it", path.c_str(),
              base::SystemErrorText(errno).c_str());
    claimed_ = true;
    return base::Ok();
  }
  if (::flock(held->fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) {
      log.Warnf("cannot lock the clock lock %s: %s; running without it", path.c_str(),
                base::SystemErrorText(code).c_str());
      claimed_ = true;
      return base::Ok();
    }
    char buf[1024];
    const ssize_t n = ::pread(held->fd, buf, sizeof buf, 0);
    return claimedBy(std::string(base::TrimSpace(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0))));
  }
  auto exe = base::ExecutablePath();
  const std::string who = base::Sprintf("process %ld (%s)\n", static_cast<long>(::getpid()),
                                        exe ? exe->c_str() : "horolin");
  // Only a second process's message reads it: a full disk here is no reason
  // for a line of its own.
  if (::ftruncate(held->fd, 0) == 0) {
    (void)::pwrite(held->fd, who.data(), who.size(), 0);
  }
  held_ = std::move(held);
  claimed_ = true;
  return base::Ok();
}

}  // namespace horolin::cmd
