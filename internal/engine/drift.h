// The drift file's text and its replacement on disk: one number, the
// frequency correction in ppm, written "%.3f\n" through a temporary file
// beside it and a rename.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/atomicfile.h"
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
using DriftFileOps = base::AtomicFileOps;
DriftFileOps SystemDriftFileOps();

// Writes text to a new temporary file beside path, flushes it to the
// device and renames it over path, so that a power loss leaves the old
// value or the new one, never an empty file. path is never written in
// place, and neither it nor its folder may be a link. Fails, leaving path
// as it was and no temporary file, when any step fails.
base::Status writeDriftFile(const std::string& path, const std::string& text,
                            const DriftFileOps& ops);

}  // namespace horolin::engine
