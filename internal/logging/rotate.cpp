#include "internal/logging/rotate.h"

#include "internal/base/format.h"

namespace horolin::logging {

namespace {

std::string numbered(const std::string& path, int n) { return base::Sprintf("%s.%d", path.c_str(), n); }

class RotatingFile final : public base::Writer {
 public:
  RotatingFile(std::string path, RotateLimit limit, ReportLine report,
               std::shared_ptr<base::Writer> file, std::int64_t size)
      : path_(std::move(path)), limit_(limit), report_(std::move(report)), file_(std::move(file)),
        size_(size) {}

  bool Write(std::string_view data) override {
    const auto n = static_cast<std::int64_t>(data.size());
    if (size_ > 0 && size_ + n > limit_.MaxBytes) {
      const base::Status st = rotate();
      if (!st) {
        // Said once for each new reason; the line then goes to the file in use.
        if (st.error().Message() != lastFailure_) {
          lastFailure_ = st.error().Message();
          put(report_("log rotation failed: " + lastFailure_));
        }
      } else {
        lastFailure_.clear();
      }
    }
    return put(data);
  }

 private:
  bool put(std::string_view data) {
    if (!file_->Write(data)) return false;
    size_ += static_cast<std::int64_t>(data.size());
    return true;
  }

  // Shifts the old files up by one, oldest first so that nothing but the
  // one beyond Keep is ever replaced, then moves the current file to ".1"
  // (it stays open until its successor is) and starts a new one.
  base::Status rotate() {
    if (!movedAway_) {
      for (int i = limit_.Keep - 1; i >= 1; --i) {
        const std::string from = numbered(path_, i);
        if (!base::FileExists(from)) continue;
        if (base::Status st = base::Rename(from, numbered(path_, i + 1)); !st) return st;
      }
      // A file deleted from under the logger needs no moving, only a successor.
      if (base::Status st = base::Rename(path_, numbered(path_, 1));
          !st && !st.error().Is(base::ErrorKind::NotExist)) {
        return st;
      }
      movedAway_ = true;
    }
    auto next = base::OpenAppend(path_);
    // Until the new file opens, lines go on into the old one, now ".1"; the
    // next attempt only tries the open again.
    if (!next) return next.error();
    movedAway_ = false;
    file_ = *next;
    auto size = fileSize(path_);
    size_ = size ? *size : 0;
    return base::Ok();
  }

  const std::string path_;
  const RotateLimit limit_;
  const ReportLine report_;
  std::shared_ptr<base::Writer> file_;
  std::int64_t size_;
  bool movedAway_ = false;  // the file in use has been renamed to ".1"
  std::string lastFailure_;
};

}  // namespace

base::Result<std::shared_ptr<base::Writer>> OpenRotating(const std::string& path, RotateLimit limit,
                                                        ReportLine report) {
  auto file = base::OpenAppend(path);
  if (!file || limit.MaxBytes <= 0) return file;
  auto size = fileSize(path);
  return std::shared_ptr<base::Writer>(std::make_shared<RotatingFile>(
      path, limit, std::move(report), *file, size ? *size : 0));
}

}  // namespace horolin::logging
