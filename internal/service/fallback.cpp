/*
 * Turns a failed service run into exit code 1 and a report that tries the error file first, then
 * the logger.
 */
#include "internal/service/fallback.h"

#include <cstdarg>

#include "internal/base/io.h"
#include "internal/base/time.h"

namespace horolin::service {

void fallbackLogMessage(logging::Logger& log, const std::string& configPath, base::Clock& clock,
                        const std::string& message) {
  const std::string dir = base::DirName(configPath);
  (void)base::MkdirAll(dir);  // the open below tells whether it worked
  auto file = base::OpenAppend(base::JoinPath(dir, "horolin-service-error.log"));
  // When the open fails, the line is skipped without an error and the logger alone carries the
  // message.
  if (file) {
    (*file)->Write(base::FormatRFC3339(base::ToLocal(clock.Now())) + " " + message + "\n");
  }
  // The text is already formatted; passed as the format itself, a percent sign in it would be read
  // as a conversion.
  log.Errorf("%s", message.c_str());
}

void fallbackLog(logging::Logger& log, const std::string& configPath, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string message = base::Vsprintf(fmt, args);
  va_end(args);
  fallbackLogMessage(log, configPath, *base::SystemClock(), message);
}

int ServiceMode(const std::string& configPath, std::shared_ptr<logging::Logger> log, RunFunc run,
                std::shared_ptr<power::Hub> power) {
  // log is copied, not moved, because the failure report below still needs it.
  if (base::Status s = RunService(configPath, log, std::move(run), std::move(power)); !s) {
    fallbackLog(*log, configPath, "service run error: %s", s.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace horolin::service
