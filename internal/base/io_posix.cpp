/*
 * Puts file operations, path queries and local time on top of Linux system calls, and turns
 * failures into Error values that carry the operation, the path and the errno code. The open
 * functions check the path and the descriptor first and then hand the descriptor to a small object
 * that closes it, so such an object holds a descriptor that has passed. The whole-file helpers
 * open, loop and close within one call. Where a descriptor must be closed before an error is
 * returned, errno is saved first, because the cleanup may overwrite it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/base/io.h"
#include "internal/base/time.h"

namespace horolin::base {

namespace {

// Builds a message such as "open x.log: no such file or directory" for ENOENT, with kind NotExist.
// Codes other than ENOENT and EEXIST keep kind Other, so callers that need more detail must look
// at the code itself.
Error SysError(const char* op, const std::string& path, int code) {
  ErrorKind kind = ErrorKind::Other;
  if (code == ENOENT) kind = ErrorKind::NotExist;
  if (code == EEXIST) kind = ErrorKind::Exist;
  return Error(Sprintf("%s %s: %s", op, path.c_str(), SystemErrorText(code).c_str()), kind, code);
}

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override {
    if (owned_) ::close(fd_);
  }
  bool Write(std::string_view data) override {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    return n == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::string SystemErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The text is copied here because the pointer may refer to buf, which ends with this call.
  std::string s = msg;
  // The message follows a colon in the finished error, so it starts in lower case. The cast to
  // unsigned char matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Checks the path itself and then its direct parent; links higher up are not looked at. A name
// that lstat cannot read passes, so a file that does not exist yet can still be created by the
// caller.
Status RefuseLinks(const char* op, const std::string& path) {
  for (const std::string& p : {path, DirName(path)}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(Sprintf("%s %s: is a symbolic link", op, p.c_str()));
    }
  }
  return Ok();
}

namespace {

// Owns a descriptor opened with O_APPEND, so the kernel places each write at the current end of
// the file. The path is kept for error messages and may no longer name this file after a rename,
// which At can detect.
class FdAppendFile final : public AppendFile {
 public:
  FdAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdAppendFile() override { ::close(fd_); }

  bool Write(std::string_view data) override {
    partial_ = false;
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from done. If 4 of 10 bytes are
    // written and the next call fails, partial_ becomes true and the result is false, which tells
    // a torn record from one that never started. Empty data returns true without a system call.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        partial_ = done > 0;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Partial() const override { return partial_; }
  // Tells whether the path still names the open file by comparing device and inode. After a rename
  // or a replacement the numbers differ or the name is gone. The use of lstat means that a link
  // placed at the name does not match, even if it points to this file.
  bool At(const std::string& path) override {
    struct stat mine {}, named {};
    if (::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    // A link count of zero means that the open file has been deleted from its directory.
    return mine.st_nlink > 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  }
  Result<std::int64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return SysError("stat", path_, errno);
    return static_cast<std::int64_t>(st.st_size);
  }
  // Uses pread, which leaves the descriptor's own position alone. It may return fewer bytes than
  // asked, and zero at the end of the file, so callers must loop to fill a buffer.
  Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return SysError("read", path_, errno);
    }
  }
  Status Truncate() override {
    // No seek is needed afterwards: with O_APPEND the next write starts at the new end, which is
    // offset zero.
    if (::ftruncate(fd_, 0) != 0) return SysError("truncate", path_, errno);
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
  bool partial_ = false;
};

}  // namespace

Result<std::shared_ptr<AppendFile>> OpenAppendFile(const std::string& path) {
  if (Status st = RefuseLinks("open", path); !st) return st.error();
  // The type is tested before the open, so that no FIFO or device is ever
  // opened, and again on the open descriptor in case the path was swapped
  // in between; O_NONBLOCK keeps that open from waiting for a FIFO's reader
  // and O_NOFOLLOW from following a link planted in between.
  struct stat st {};
  // A failed lstat is no error here, since the file may not exist yet; the open below creates it
  // or reports the real cause.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(Sprintf("open %s: not a regular file", path.c_str()));
  }
  const int fd = ::open(path.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // O_NOFOLLOW reports a link in the last component as ELOOP, so the message is made the same as
    // the one from RefuseLinks.
    if (errno == ELOOP) return Error(Sprintf("open %s: is a symbolic link", path.c_str()));
    return SysError("open", path, errno);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(Sprintf("open %s: not a regular file", path.c_str()));
  }
  // The flag was needed for the open alone. Failing to clear it is ignored, as it has no effect on
  // the regular file this is now known to be.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::shared_ptr<AppendFile>(std::make_shared<FdAppendFile>(fd, path));
}

namespace {

// A new file that exists for good only once Finish succeeds. If the object is destroyed earlier,
// or the flush fails, the destructor closes and deletes it, so no half-written file stays behind
// under the name.
class FdNewFile final : public NewFile {
 public:
  FdNewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdNewFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
      (void)::unlink(path_.c_str());
    }
  }
  Status Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write", path_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }
  Status Finish() override {
    if (::fsync(fd_) != 0) return SysError("flush", path_, errno);
    // The member is cleared before the close, so the destructor neither closes the number a second
    // time, when it might belong to another file, nor deletes the finished file. For the same
    // reason a failed close has to unlink the file here.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      const int code = errno;
      (void)::unlink(path_.c_str());
      return SysError("close", path_, code);
    }
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// O_EXCL makes the existence test and the creation one step, so of two callers racing for a name
// one gets the file and the other gets kind Exist.
Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("create", path, errno);
  return std::unique_ptr<NewFile>(std::make_unique<FdNewFile>(fd, path));
}

// Reads until read returns zero instead of trusting a size from stat, so files that grow or report
// no size are read as well. Links are followed and the type is not checked, unlike in
// OpenRegularFile.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return SysError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

class FdReader final : public FileReader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { ::close(fd_); }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return SysError("read", path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// A directory is reported with EISDIR, so that the error has the system's wording and code; other
// types have no fitting code.
Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return SysError("open", path, EISDIR);
  return Error(Sprintf("open %s: not a regular file", path.c_str()));
}

}  // namespace

Result<std::unique_ptr<FileReader>> OpenRegularFile(const std::string& path) {
  // The type is tested before the open, so that no device or FIFO is ever
  // opened, and again on the open descriptor, in case the path was swapped
  // in between. O_NONBLOCK keeps that open from waiting for a FIFO's writer.
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted here, while OpenAppendFile refuses
  // it.
  if (::stat(path.c_str(), &st) != 0) return SysError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return SysError("open", path, code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(path, st.st_mode);
  }
  // A regular file never blocks; plain reads from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<FileReader>(std::make_unique<FdReader>(fd, path));
}

namespace {

// O_TRUNC empties an existing file before the first byte is written, so a failure later on leaves
// a short file and the old content is gone.
Status writeFile(const std::string& path, std::string_view data, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return SysError("write", path, code);
    }
    done += static_cast<std::size_t>(n);
  }
  // EINVAL: a file (such as a device) that cannot be flushed.
  if (flush && ::fsync(fd) != 0 && errno != EINVAL) {
    const int code = errno;
    ::close(fd);
    return SysError("flush", path, code);
  }
  if (::close(fd) != 0) return SysError("close", path, errno);
  return Ok();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data) {
  return writeFile(path, data, false);
}

Status WriteFileFlushed(const std::string& path, std::string_view data) {
  return writeFile(path, data, true);
}

Status Rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    const int code = errno;
    // Built by hand because SysError has room for one path. Only ENOENT gets its own kind.
    return Error(Sprintf("rename %s %s: %s", oldPath.c_str(), newPath.c_str(),
                         SystemErrorText(code).c_str()),
                 code == ENOENT ? ErrorKind::NotExist : ErrorKind::Other, code);
  }
  return Ok();
}

// Creates missing parents first. For "a/b" with neither present, the call for "a" runs mkdir and
// returns, then "a/b" is made. The recursion ends at an existing directory, at "." or "/", or
// where DirName returns its own argument.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MkdirAll(parent); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return Ok();
}

Status SyncFile(const std::string& path) {
  // There is no O_CREAT, so a missing file is an error. fsync works on the file and not on the
  // descriptor, so data written earlier through other descriptors is flushed too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return SysError("sync", path, code);
  }
  if (::close(fd) != 0) return SysError("close", path, errno);
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // Any failure counts as absent, including a dangling link or a directory that may not be
  // searched.
  return ::stat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Hard links and links that lead to one file compare equal, since stat follows links and the
  // inode decides.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return SysError("getwd", "", errno);
  return JoinPath(buf, path);
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminator, so the length has to come from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

const char* OSName() { return "linux"; }

CivilTime ToLocal(Instant t) {
  const std::int64_t ns = t.UnixNanos();
  std::int64_t secs = ns / Second;
  std::int64_t nanos = ns % Second;
  // Division rounds toward zero, but the nanoseconds must lie from 0 up to one second. For -1 ns
  // the quotient is 0 and the remainder -1; this makes them -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += Second;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm {};
  localtime_r(&tt, &tm);
  CivilTime c;
  // struct tm counts years from 1900 and months from 0.
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = static_cast<int>(nanos);
  c.utcOffsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

}  // namespace horolin::base
