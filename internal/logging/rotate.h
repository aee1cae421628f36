// A log file of bounded size. Before a write would take the file past
// MaxBytes it is renamed to "<path>.1" (an existing ".1" becoming ".2" and so
// on, the oldest beyond Keep dropped) and a new file is started, so every
// line lands whole in exactly one file. A single line longer than MaxBytes
// goes alone into a file of its own.
//
// A rotation that fails (an old file held open by another program, a
// folder without write permission) leaves the current file in use, so no
// line is lost, and is tried again on the next write; each new reason is
// reported once, as a line of its own in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace horolin::logging {

struct RotateLimit {
  std::int64_t MaxBytes = 0;  // 0: no limit, the file only grows
  int Keep = 5;               // old files kept: <path>.1 (newest) to <path>.Keep
};

// Builds the whole log line ("... [WARN] <message>\n") that reports a
// failed rotation.
using ReportLine = std::function<std::string(const std::string& message)>;

// Opens path for appending, as OpenAppend does, with the limit applied to
// it; with no limit it is OpenAppend itself. The writer is not locked: the
// logger serialises its writes.
base::Result<std::shared_ptr<base::Writer>> OpenRotating(const std::string& path, RotateLimit limit,
                                                        ReportLine report);

// The size in bytes of the file at path.
base::Result<std::int64_t> fileSize(const std::string& path);

}  // namespace horolin::logging
