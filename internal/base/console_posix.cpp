/*
 * Standard output and error as plain file descriptors. They never claim to be consoles, so
 * NewStdWriter sends their text through WriteBytes, which repeats write until the whole buffer is
 * out.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/base/console.h"

namespace horolin::base {

namespace {

class FdStream final : public StdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  bool IsConsole() override { return false; }  // terminals here take UTF-8
  bool WriteWide(std::u16string_view) override { return false; }
  bool WriteBytes(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as failure too, as a write that makes no progress would loop forever.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<StdStream> StdoutStream() {
  static const auto s = std::make_shared<FdStream>(1);
  return s;
}
std::shared_ptr<StdStream> StderrStream() {
  static const auto s = std::make_shared<FdStream>(2);
  return s;
}

}  // namespace horolin::base
