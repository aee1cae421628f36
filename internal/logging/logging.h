// The one log sink of the process. Every call writes exactly one line,
// "<local time to the ms> [LEVEL] message\n", with a single write while the
// lock is held, so lines from different tasks never interleave; InfoLines
// writes several such lines in one write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/logging/rotate.h"

namespace horolin::logging {

// What the clock's health gives an administrator to hear of (the service
// raises an event for each): see engine/health.h.
enum class Notice { NotSynchronised, SourceUnreachable, SynchronisedAgain };

class Logger {
 public:
  // out: where lines go until SetFile succeeds (not owned in any special way).
  static std::shared_ptr<Logger> New(std::shared_ptr<base::Writer> out, bool debug,
                                     std::shared_ptr<base::Clock> clock = base::SystemClock());

  // Sends every later line to path, opened for appending. On failure the
  // open error is returned and lines keep going to the stream given to New
  // (never to a file closed by an earlier SetFile). With a limit, the file
  // is rotated before it would grow past it (rotate.h).
  base::Status SetFile(const std::string& path, RotateLimit limit = {});
  // Sends every later line to a file already open, called name in the
  // logger's reports; SetFile does this with the file it opens.
  void UseFile(const std::string& name, std::shared_ptr<base::Writer> file);

  void Debugf(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  void Infof(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  void Warnf(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  void Errorf(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  // One INFO line for each message, under one time reading and in one
  // write: a table comes out whole, at the cost of one write for all of it.
  void InfoLines(const std::vector<std::string>& messages);

  // Goes back to the stream given to New and lets go of the file.
  void Close();

  // When the log file stops taking lines, the logger says so once, and once
  // again when it takes them again (then also in the file, with the number
  // of lines lost): as a line on the error stream (standard error unless
  // set) and through the trouble hook, if there is one. What the log file
  // says about itself (a rotation that failed or had to copy, a file
  // replaced under it) goes the same two ways, as failing. The hook runs
  // with the logger's lock held and must not log.
  using TroubleHook = std::function<void(bool failing, const std::string& message)>;
  void SetErrorStream(std::shared_ptr<base::Writer> errors);
  void SetTroubleHook(TroubleHook hook);
  // A file the process keeps for others (drift, status, metrics) that
  // cannot be written, or can be again: a WARN (failing) or INFO line, and
  // the same message through the trouble hook, so that a service whose
  // log is unread still tells it. Callers report changes, not every try.
  void FileTrouble(bool failing, const char* fmt, ...) HOROLIN_PRINTF(3, 4);
  // A notice of the clock's health: a WARN line (INFO for the good news of
  // SynchronisedAgain) and the same message through the notice hook. The
  // hook runs with the logger's lock held and must not log.
  using NoticeHook = std::function<void(Notice kind, const std::string& message)>;
  void SetNoticeHook(NoticeHook hook);
  void Tell(Notice kind, const std::string& message);

  Logger(std::shared_ptr<base::Writer> out, bool debug, std::shared_ptr<base::Clock> clock);

 private:
  void logf(const char* level, const char* fmt, va_list args) HOROLIN_PRINTF(3, 0);
  void useFileLocked(const std::string& name, std::shared_ptr<base::Writer> file);
  // Writes text, holding lines lines, where lines go now.
  void emitLocked(const std::string& stamp, const std::string& text, std::uint64_t lines);
  // Writes lines to the file, keeping track of whether it takes them.
  void writeFileLocked(const std::string& stamp, const std::string& text, std::uint64_t lines);
  void troubleLocked(bool failing, const std::string& stamp, const std::string& message);

  std::mutex mu_;
  std::shared_ptr<base::Writer> out_;
  const bool debug_;
  const std::string prefix_;  // always empty; not part of the line layout
  std::shared_ptr<base::Writer> file_;
  const std::shared_ptr<base::Writer> original_;
  const std::shared_ptr<base::Clock> clock_;

  std::string filePath_;  // of file_
  bool fileFailing_ = false;
  std::uint64_t linesLost_ = 0;  // since the file stopped taking lines
  std::shared_ptr<base::Writer> errors_ = base::Stderr();
  TroubleHook hook_;
  NoticeHook noticeHook_;
};

}  // namespace horolin::logging
