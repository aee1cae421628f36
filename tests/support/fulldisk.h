// A full disk for the length of a scope, on Linux: every write that would
// take a regular file past limit bytes fails as on a full disk (EFBIG from
// the file-size limit, its signal ignored). Pipes and terminals, and so the
// test's own output, are not affected.
#pragma once
#ifndef _WIN32

#include <sys/resource.h>

#include <csignal>

namespace horolin::test {

class FullDisk {
 public:
  explicit FullDisk(rlim_t limit = 0) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

}  // namespace horolin::test

#endif
