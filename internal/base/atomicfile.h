// Replacing a file so that readers only ever see a whole old or a whole new
// version: the data goes to a temporary file beside it, is flushed to the
// disk and is then renamed over the target.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace horolin::base {

// The temporary file's name: path + ".tmp", in the same folder, so the
// rename never crosses file systems (and "x.prom.tmp" is not "*.prom").
std::string AtomicTempPath(const std::string& path);

// Writes data to AtomicTempPath(path), flushes it and renames it over path.
// On failure path is left as it was and the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace horolin::base
