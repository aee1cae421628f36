// The log file. Before a write would take it past MaxBytes it is renamed to
// "<path>.1" (an existing ".1" becoming ".2" and so on, the oldest beyond
// Keep dropped) and a new file is started, so every line lands whole in
// exactly one file. A single line longer than MaxBytes goes alone into a
// file of its own.
//
// When the file cannot be renamed (a reader holds it open without sharing
// deletion, as log viewers that follow a file do), its contents are copied
// to ".1" and it is emptied in place, so the bound holds all the same. A
// rotation that cannot be done at all (a folder in the way of ".1", no
// write permission) leaves the current file in use, so no line is lost,
// and is tried again on the next write. Each new reason is told once: as a
// line in the log and through the alert, which the logger sends to
// standard error and, in service mode, to the event log.
//
// The file is opened as OpenAppendFile opens it (no link followed, no
// FIFO or device). One that is deleted or replaced while in use is noticed
// at the next write and opened anew, with a line saying so; a write that
// failed part way leaves the next line starting on a line of its own.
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

// What the file says about itself.
struct RotateReport {
  // The whole log line ("... [WARN] <message>\n") for a message.
  std::function<std::string(const std::string& message)> line;
  // Says a message where it is seen while the log is not read; may be empty.
  std::function<void(const std::string& message)> alert;
};

// The renames of a rotation; the system's by default.
struct RotateOps {
  std::function<base::Status(const std::string& from, const std::string& to)> rename = base::Rename;
};

// Opens path as described above. The writer is not locked: the logger
// serialises its writes.
base::Result<std::shared_ptr<base::Writer>> OpenRotating(const std::string& path, RotateLimit limit,
                                                        RotateReport report, RotateOps ops = {});

}  // namespace horolin::logging
