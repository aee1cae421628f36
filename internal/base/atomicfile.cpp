#include "internal/base/atomicfile.h"

#include "internal/base/io.h"

namespace horolin::base {

namespace {

// A name taken by someone else is tried again under another; more than a
// few collisions of random names mean someone is guessing, or a bug.
constexpr int kTempAttempts = 4;

Status writeNew(const std::string& path, std::string_view data) {
  auto file = CreateNew(path);
  if (!file) return file.error();
  if (Status st = (*file)->Write(data); !st) return st;  // the file removes itself
  return (*file)->Finish();
}

// The error with the temporary file's random name written as "*": one
// cause gives one message however often it recurs, so it is reported once.
Error stableName(const Error& e, const std::string& tmp, const std::string& path) {
  std::string m = e.Message();
  const std::string shown = path + ".*.tmp";
  for (std::size_t at = m.find(tmp); at != std::string::npos; at = m.find(tmp, at + shown.size())) {
    m.replace(at, tmp.size(), shown);
  }
  return Error(std::move(m), e.Kind(), e.SysCode());
}

}  // namespace

AtomicFileOps SystemAtomicFileOps() {
  return AtomicFileOps{RandomTempPath, writeNew, Rename, RemoveFile};
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  return WriteFileAtomicWith(path, data, SystemAtomicFileOps());
}

Status WriteFileAtomicWith(const std::string& path, std::string_view data, const AtomicFileOps& ops) {
  if (Status st = RefuseLinks("write", path); !st) return st;
  for (int attempt = 1;; ++attempt) {
    const std::string tmp = ops.tempName(path);
    Status st = ops.writeNew(tmp, data);
    if (!st && st.error().Is(ErrorKind::Exist) && attempt < kTempAttempts) continue;
    if (!st) return stableName(st.error(), tmp, path);
    st = ops.rename(tmp, path);
    if (st) return st;
    // An unrenamed temporary file is of no use to anyone.
    (void)ops.remove(tmp);
    return stableName(st.error(), tmp, path);
  }
}

}  // namespace horolin::base
