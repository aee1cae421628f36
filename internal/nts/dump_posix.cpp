// The dump folder natively: mode 0700, owned by the daemon's user (or
// root), reached without following a link. Whatever is checked is checked on
// an open descriptor, so that a name swapped in between is never the one
// changed or believed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/atomicfile.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/nts/dump.h"

namespace horolin::nts {

namespace {

// The daemon's own user, and root, who may change everything anyway.
bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

base::Error refused(const std::string& dir, const std::string& why) {
  return base::Error(base::Sprintf("ntsdumpdir %s: %s", dir.c_str(), why.c_str()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Nothing in the folder may belong to another user or be writable by one:
// such a file could be a dump chosen by someone else.
base::Status checkEntries(const std::string& dir, int dirFd) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return refused(dir, base::SystemErrorText(errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int code = errno;
    ::close(copy);
    return refused(dir, base::SystemErrorText(code));
  }
  base::Status result = base::Ok();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = refused(dir, base::SystemErrorText(errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      result = refused(dir, base::Sprintf("%s: %s", e->d_name, base::SystemErrorText(errno).c_str()));
      break;
    }
    if (!trustedOwner(st.st_uid)) {
      result = refused(dir, base::Sprintf("%s is owned by uid %u", e->d_name, static_cast<unsigned>(st.st_uid)));
      break;
    }
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0) {
      result = refused(dir, base::Sprintf("%s can be written by others (mode %04o)", e->d_name,
                                          static_cast<unsigned>(st.st_mode & 07777)));
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

base::Status MakePrivateDir(const std::string& dir) {
  // The mode is the folder's from the start: there is no moment at which
  // another user could enter it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(dir, base::SystemErrorText(errno));
  }
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused(dir, "is a symbolic link");
    if (code == ENOTDIR) return refused(dir, "not a folder");
    return refused(dir, base::SystemErrorText(code));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(dir, base::SystemErrorText(errno));
  if (!S_ISDIR(st.st_mode)) return refused(dir, "not a folder");
  if (!trustedOwner(st.st_uid)) {
    return refused(dir, base::Sprintf("is owned by uid %u, not by this user", static_cast<unsigned>(st.st_uid)));
  }
  // Whoever else may write it may have put anything in it; one that others
  // may only read is made private.
  if ((st.st_mode & 022) != 0) {
    return refused(dir, base::Sprintf("can be written by others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777)));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return refused(dir, base::SystemErrorText(errno));
  }
  return checkEntries(dir, fd.get());
}

base::Result<std::string> ReadPrivateFile(const std::string& path, std::size_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    return base::Error(base::Sprintf("open %s: %s", path.c_str(),
                                     code == ELOOP ? "is a symbolic link" : base::SystemErrorText(code).c_str()),
                       code == ENOENT ? base::ErrorKind::NotExist : base::ErrorKind::Other, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Error(base::Sprintf("stat %s: %s", path.c_str(), base::SystemErrorText(errno).c_str()));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(base::Sprintf("open %s: not a regular file", path.c_str()));
  if (!trustedOwner(st.st_uid)) {
    return base::Error(
        base::Sprintf("%s is owned by uid %u, not by this user", path.c_str(), static_cast<unsigned>(st.st_uid)));
  }
  if ((st.st_mode & 022) != 0) {
    return base::Error(base::Sprintf("%s can be written by others (mode %04o)", path.c_str(),
                                     static_cast<unsigned>(st.st_mode & 07777)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(base::Sprintf("read %s: %s", path.c_str(), base::SystemErrorText(errno).c_str()));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      return base::Error(base::Sprintf("read %s: more than %zu bytes", path.c_str(), limit));
    }
  }
  return out;
}

// The folder is 0700 and the file made 0644: only this user can reach it.
base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data);
}

}  // namespace horolin::nts
