// The drift file's text and its replacement on disk: one number, the
// frequency correction in ppm, written "%.3f\n" through a temporary file
// beside it (the path with ".tmp" appended) and a rename.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace horolin::engine {

// The number at the start of the trimmed text (after a UTF-8 byte-order
// mark): an optional sign, digits with an optional fraction, an optional
// exponent; what follows is ignored. Nothing when there is no such number or
// its value is not finite, so that neither a not-a-number nor an infinity
// can reach the frequency.
std::optional<double> parseDrift(std::string_view text);

// "%.3f\n" of ppm.
std::string formatDrift(double ppm);

// The most the drift file is read of: a number takes a few bytes, and a
// larger file is not one this engine wrote.
inline constexpr std::size_t kMaxDriftBytes = 4096;

// The file operations of a save; the system's by default.
struct DriftFileOps {
  std::function<base::Status(const std::string& path, std::string_view data)> write;
  std::function<base::Status(const std::string& from, const std::string& to)> rename;
  std::function<base::Status(const std::string& path)> remove;
  // Flushes a written file to the device.
  std::function<base::Status(const std::string& path)> sync;
};
DriftFileOps SystemDriftFileOps();

// Writes text to path + ".tmp", flushes it to the device and renames it
// over path, so that a power loss leaves the old value or the new one,
// never an empty file; when the rename fails, writes path directly. The
// temporary file is never left behind. Fails when the temporary file cannot
// be written or flushed (path is then not touched), or when the rename and
// the direct write both fail.
base::Status writeDriftFile(const std::string& path, const std::string& text,
                            const DriftFileOps& ops);

}  // namespace horolin::engine
