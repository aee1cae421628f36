// The dump folder natively: mode 0700.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/nts/dump.h"

namespace horolin::nts {

base::Status MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("ntsdumpdir %s: %s", dir.c_str(), base::SystemErrorText(errno).c_str());
  }
  struct stat st {};
  // EEXIST also comes back when a plain file has that path, so the type is checked.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Errorf("ntsdumpdir %s: not a folder", dir.c_str());
  }
  // mkdir leaves an existing folder's mode alone, and the umask may strip bits from a new one;
  // this sets the mode exactly.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("ntsdumpdir %s: %s", dir.c_str(), base::SystemErrorText(errno).c_str());
  }
  return base::Ok();
}

}  // namespace horolin::nts
