// Replacing a file so that readers only ever see a whole old or a whole new
// version: the data goes to a new temporary file beside it, is flushed to
// the disk and is then renamed over the target. Nothing on the way follows
// a link: the temporary file has a name nobody can guess and is created
// only if nothing (not even a link) has that name, and a target or folder
// that is a link is refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace horolin::base {

// The file operations of a replacement; the system's by default.
struct AtomicFileOps {
  // A temporary name beside the target (RandomTempPath).
  std::function<std::string(const std::string& path)> tempName;
  // Creates path, which must not exist (Exist when it does), writes data
  // and flushes it to the device; on failure nothing is left at path.
  std::function<Status(const std::string& path, std::string_view data)> writeNew;
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<Status(const std::string& path)> remove;
};
AtomicFileOps SystemAtomicFileOps();

// Writes data to a new temporary file beside path, flushes it and renames
// it over path. Refuses a path or folder that is a link (RefuseLinks). On
// failure path is left as it was and the temporary file is removed; path is
// never written in place.
Status WriteFileAtomic(const std::string& path, std::string_view data);
Status WriteFileAtomicWith(const std::string& path, std::string_view data, const AtomicFileOps& ops);

}  // namespace horolin::base
