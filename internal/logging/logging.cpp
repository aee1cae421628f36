/*
 * Stamps log lines with local time and sends them to one current destination: the original stream,
 * or a file once one is in use. Finished text goes to emitLocked under mu_, which picks between a
 * plain stream write and writeFileLocked; functions ending in Locked expect the caller to hold the
 * lock. When the file refuses a write, writeFileLocked counts the lost lines and reports through
 * troubleLocked, at the failure and again at recovery. Hooks run under the same non-recursive
 * mutex, so one that logs would deadlock.
 */
#include "internal/logging/logging.h"

#include <cstdarg>

#include "internal/base/time.h"

namespace horolin::logging {

std::shared_ptr<Logger> Logger::New(std::shared_ptr<base::Writer> out, bool debug,
                                    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Logger>(std::move(out), debug, std::move(clock));
}

// Members initialise in the order the class declares them, so out_ copies the pointer before
// original_ moves from it. Declaring original_ first would leave out_ null.
Logger::Logger(std::shared_ptr<base::Writer> out, bool debug, std::shared_ptr<base::Clock> clock)
    : out_(out), debug_(debug), original_(std::move(out)), clock_(std::move(clock)) {}

base::Status Logger::SetFile(const std::string& path, RotateLimit limit) {
  std::lock_guard lock(mu_);
  if (file_) {
    // The old file is closed before the new one is tried; if that open
    // fails, lines go back to the original stream.
    file_.reset();
    out_ = original_;
  }
  // Called by the file while this logger's lock is held, for the line it
  // adds itself when a rotation fails.
  RotateReport report;
  report.line = [clock = clock_](const std::string& message) {
    return base::FormatLogTimestamp(base::ToLocal(clock->Now())) + " [WARN] " + message + "\n";
  };
  // Also where it is seen when the file is not read: the error stream and
  // the trouble hook (the event log in service mode).
  report.alert = [this](const std::string& message) {
    const std::string stamp = base::FormatLogTimestamp(base::ToLocal(clock_->Now()));
    if (errors_) errors_->Write(stamp + " [WARN] " + message + "\n");
    if (hook_) hook_(true, message);
  };
  auto opened = OpenRotating(path, limit, std::move(report));
  if (!opened) return opened.error();
  useFileLocked(path, *opened);
  return base::Ok();
}

void Logger::UseFile(const std::string& name, std::shared_ptr<base::Writer> file) {
  std::lock_guard lock(mu_);
  useFileLocked(name, std::move(file));
}

void Logger::useFileLocked(const std::string& name, std::shared_ptr<base::Writer> file) {
  file_ = std::move(file);
  // emitLocked compares these two pointers to tell the log file from a plain stream, so they must
  // be set together.
  out_ = file_;
  filePath_ = name;
  fileFailing_ = false;
  linesLost_ = 0;
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  file_.reset();
  out_ = original_;
}

void Logger::SetErrorStream(std::shared_ptr<base::Writer> errors) {
  std::lock_guard lock(mu_);
  errors_ = std::move(errors);
}

void Logger::SetTroubleHook(TroubleHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// Bypasses emitLocked, since the log file is itself what is in trouble.
void Logger::troubleLocked(bool failing, const std::string& stamp, const std::string& message) {
  if (errors_) errors_->Write(stamp + (failing ? " [ERROR] " : " [INFO] ") + message + "\n");
  if (hook_) hook_(failing, message);
}

void Logger::writeFileLocked(const std::string& stamp, const std::string& text,
                             std::uint64_t lines) {
  if (fileFailing_) {
    // The notice goes first, so that the file shows the gap where it is;
    // once it is written, the file takes lines again.
    const std::string message =
        base::Sprintf("log file %s can be written again; %llu lines were lost", filePath_.c_str(),
                      static_cast<unsigned long long>(linesLost_));
    if (!file_->Write(stamp + " [WARN] " + message + "\n")) {
      linesLost_ += lines;
      return;
    }
    fileFailing_ = false;
    linesLost_ = 0;
    troubleLocked(false, stamp, message);
  }
  if (file_->Write(text)) return;
  // The count is 0 before this, so it covers the new gap alone; a failed InfoLines write of five
  // messages adds five.
  linesLost_ += lines;
  fileFailing_ = true;
  troubleLocked(true, stamp,
                base::Sprintf("cannot write log file %s; lines are lost until it can be written again",
                              filePath_.c_str()));
}

void Logger::emitLocked(const std::string& stamp, const std::string& text, std::uint64_t lines) {
  if (file_ && out_ == file_) {
    writeFileLocked(stamp, text, lines);
  } else if (out_) {
    out_->Write(text);  // a failed write to a stream loses the lines, by design
  }
}

void Logger::logf(const char* level, const char* fmt, va_list args) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock, so lines are written in the order of their readings.
  const std::string stamp = base::FormatLogTimestamp(base::ToLocal(clock_->Now()));
  std::string line = stamp;
  line += " [";
  line += level;
  line += "] ";
  line += base::Vsprintf(fmt, args);
  line += '\n';
  emitLocked(stamp, line, 1);
}

void Logger::InfoLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  std::lock_guard lock(mu_);
  const std::string stamp = base::FormatLogTimestamp(base::ToLocal(clock_->Now()));
  std::string text;
  for (const std::string& m : messages) {
    text += stamp;
    text += " [INFO] ";
    text += m;
    text += '\n';
  }
  // Passing the number of messages keeps the lost-line count right, though there is a single
  // write.
  emitLocked(stamp, text, messages.size());
}

// A macro, because va_start must run in the variadic function itself; logf then takes the finished
// va_list.
#define HOROLIN_LOG_LEVEL(Name, Text)       \
  void Logger::Name(const char* fmt, ...) { \
    va_list args;                           \
    va_start(args, fmt);                    \
    logf(Text, fmt, args);                  \
    va_end(args);                           \
  }

void Logger::Debugf(const char* fmt, ...) {
  // Returns before any formatting or locking when debug is off; debug_ is const, so reading it
  // needs no lock.
  if (!debug_) return;
  va_list args;
  va_start(args, fmt);
  logf("DEBUG", fmt, args);
  va_end(args);
}
void Logger::SetNoticeHook(NoticeHook hook) {
  std::lock_guard lock(mu_);
  noticeHook_ = std::move(hook);
}

void Logger::Tell(Notice kind, const std::string& message) {
  std::lock_guard lock(mu_);
  const std::string stamp = base::FormatLogTimestamp(base::ToLocal(clock_->Now()));
  const char* level = kind == Notice::SynchronisedAgain ? " [INFO] " : " [WARN] ";
  emitLocked(stamp, stamp + level + message + "\n", 1);
  // The hook gets the bare message, without stamp or level, and runs even if the line could not be
  // written.
  if (noticeHook_) noticeHook_(kind, message);
}

void Logger::FileTrouble(bool failing, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Formatted before the lock is taken, so other tasks do not wait for it.
  const std::string message = base::Vsprintf(fmt, args);
  va_end(args);
  std::lock_guard lock(mu_);
  const std::string stamp = base::FormatLogTimestamp(base::ToLocal(clock_->Now()));
  // Unlike troubleLocked, this writes to the log itself and not to errors_, and a failure is a
  // WARN rather than an ERROR.
  emitLocked(stamp, stamp + (failing ? " [WARN] " : " [INFO] ") + message + "\n", 1);
  if (hook_) hook_(failing, message);
}

HOROLIN_LOG_LEVEL(Infof, "INFO")
HOROLIN_LOG_LEVEL(Warnf, "WARN")
HOROLIN_LOG_LEVEL(Errorf, "ERROR")

#undef HOROLIN_LOG_LEVEL

}  // namespace horolin::logging
