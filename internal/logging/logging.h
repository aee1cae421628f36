// The one log sink of the process. Every call writes exactly one line,
// "<local time to the ms> [LEVEL] message\n", with a single write while the
// lock is held, so lines from different tasks never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/logging/rotate.h"

namespace horolin::logging {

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

  void Debugf(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  void Infof(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  void Warnf(const char* fmt, ...) HOROLIN_PRINTF(2, 3);
  void Errorf(const char* fmt, ...) HOROLIN_PRINTF(2, 3);

  // Goes back to the stream given to New and lets go of the file.
  void Close();

  Logger(std::shared_ptr<base::Writer> out, bool debug, std::shared_ptr<base::Clock> clock);

 private:
  void logf(const char* level, const char* fmt, va_list args) HOROLIN_PRINTF(3, 0);

  std::mutex mu_;
  std::shared_ptr<base::Writer> out_;
  const bool debug_;
  const std::string prefix_;  // always empty; not part of the line layout
  std::shared_ptr<base::Writer> file_;
  const std::shared_ptr<base::Writer> original_;
  const std::shared_ptr<base::Clock> clock_;
};

}  // namespace horolin::logging
