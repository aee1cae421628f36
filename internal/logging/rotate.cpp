#include "internal/logging/rotate.h"

#include "internal/base/format.h"

namespace horolin::logging {

namespace {

std::string numbered(const std::string& path, int n) { return base::Sprintf("%s.%d", path.c_str(), n); }

class LogFile final : public base::Writer {
 public:
  LogFile(std::string path, RotateLimit limit, RotateReport report, RotateOps ops,
          std::shared_ptr<base::AppendFile> file)
      : path_(std::move(path)), limit_(limit), report_(std::move(report)), ops_(std::move(ops)) {
    use(std::move(file));
  }

  bool Write(std::string_view data) override {
    if (!file_ || (checkIdentity_ && !movedAway_ && !file_->At(path_))) {
      if (!reopen()) return false;
    }
    const auto n = static_cast<std::int64_t>(data.size());
    if (limit_.MaxBytes > 0 && size_ > 0 && size_ + n > limit_.MaxBytes) {
      std::string note;
      const base::Status st = rotate(note);
      if (!st) {
        tell("log rotation failed: " + st.error().Message());
      } else if (!note.empty()) {
        tell(note);
      } else {
        lastReason_.clear();
      }
    }
    return put(data);
  }

 private:
  void use(std::shared_ptr<base::AppendFile> file) {
    file_ = std::move(file);
    auto size = file_->Size();
    size_ = size ? *size : 0;
    fragment_ = false;
    // Where the system cannot tell one file from another, a file replaced
    // under the logger goes unnoticed rather than being reopened for ever.
    checkIdentity_ = file_->At(path_);
  }

  // Each new reason once, in the file in use and through the alert.
  void tell(const std::string& message) {
    if (message == lastReason_) return;
    lastReason_ = message;
    put(report_.line(message));
    if (report_.alert) report_.alert(message);
  }

  bool put(std::string_view data) {
    std::string joined;
    if (fragment_) {
      // The last write stopped inside a line; this one starts a line of its own.
      joined = "\n";
      joined += data;
      data = joined;
    }
    if (!file_->Write(data)) {
      fragment_ = fragment_ || file_->Partial();
      return false;
    }
    size_ += static_cast<std::int64_t>(data.size());
    fragment_ = false;
    return true;
  }

  // The file in use is gone from its name: deleted, renamed or replaced.
  bool reopen() {
    const bool had = file_ != nullptr;
    // Closed first: on Windows a file deleted while open keeps its name
    // until the last handle goes.
    file_.reset();
    auto next = base::OpenAppendFile(path_);
    if (!next) {
      if (had) reopenFailed_ = true;
      return false;
    }
    use(std::move(*next));
    if (had || reopenFailed_) {
      reopenFailed_ = false;
      const std::string message = base::Sprintf(
          "log file %s was deleted or replaced while in use; continuing in a new file", path_.c_str());
      put(report_.line(message));
      if (report_.alert) report_.alert(message);
    }
    return true;
  }

  // Shifts the old files up by one, oldest first so that nothing but the
  // one beyond Keep is ever replaced, then moves the current file to ".1"
  // (it stays open until its successor is) and starts a new one. When the
  // file in use cannot be moved, it is copied and emptied instead, and note
  // says so.
  base::Status rotate(std::string& note) {
    if (!movedAway_) {
      for (int i = limit_.Keep - 1; i >= 1; --i) {
        const std::string from = numbered(path_, i);
        if (!base::FileExists(from)) continue;
        if (base::Status st = ops_.rename(from, numbered(path_, i + 1)); !st) return st;
      }
      const base::Status moved = ops_.rename(path_, numbered(path_, 1));
      if (!moved && !moved.error().Is(base::ErrorKind::NotExist)) {
        if (base::Status st = copyAndEmpty(); !st) return moved;
        note = "log rotation could not move " + path_ + " (" + moved.error().Message() +
               "); its lines were copied to " + numbered(path_, 1) + " and the file emptied";
        return base::Ok();
      }
      // A file deleted from under the logger needs no moving, only a successor.
      movedAway_ = true;
    }
    auto next = base::OpenAppendFile(path_);
    // Until the new file opens, lines go on into the old one, now ".1"; the
    // next attempt only tries the open again.
    if (!next) return next.error();
    movedAway_ = false;
    use(std::move(*next));
    return base::Ok();
  }

  // The file's bytes into a new file that replaces ".1", then the file cut
  // to nothing; the logger's lock keeps every line out in between.
  base::Status copyAndEmpty() {
    const std::string target = numbered(path_, 1);
    const std::string tmp = base::RandomTempPath(target);
    {
      auto copy = base::CreateNew(tmp);
      if (!copy) return copy.error();
      char buf[65536];
      for (std::int64_t at = 0;;) {
        auto n = file_->ReadAt(at, buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
        if (base::Status st = (*copy)->Write(std::string_view(buf, *n)); !st) return st;
        at += static_cast<std::int64_t>(*n);
      }
      if (base::Status st = (*copy)->Finish(); !st) return st;
    }
    if (base::Status st = ops_.rename(tmp, target); !st) {
      (void)base::RemoveFile(tmp);
      return st;
    }
    if (base::Status st = file_->Truncate(); !st) return st;
    size_ = 0;
    fragment_ = false;
    return base::Ok();
  }

  const std::string path_;
  const RotateLimit limit_;
  const RotateReport report_;
  const RotateOps ops_;
  std::shared_ptr<base::AppendFile> file_;
  std::int64_t size_ = 0;
  bool fragment_ = false;       // the file ends inside a line
  bool checkIdentity_ = false;  // At() can tell this file from another
  bool movedAway_ = false;      // the file in use has been renamed to ".1"
  bool reopenFailed_ = false;   // the file went away and no new one opened yet
  std::string lastReason_;
};

}  // namespace

base::Result<std::shared_ptr<base::Writer>> OpenRotating(const std::string& path, RotateLimit limit,
                                                        RotateReport report, RotateOps ops) {
  auto file = base::OpenAppendFile(path);
  if (!file) return file.error();
  return std::shared_ptr<base::Writer>(
      std::make_shared<LogFile>(path, limit, std::move(report), std::move(ops), std::move(*file)));
}

}  // namespace horolin::logging
