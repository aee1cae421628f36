#include "internal/base/atomicfile.h"

#include "internal/base/io.h"

namespace horolin::base {

std::string AtomicTempPath(const std::string& path) { return path + ".tmp"; }

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = AtomicTempPath(path);
  Status st = WriteFileFlushed(tmp, data);
  if (st) st = Rename(tmp, path);
  // A half-written or unrenamed temporary file is of no use to anyone.
  if (!st) (void)RemoveFile(tmp);
  return st;
}

}  // namespace horolin::base
