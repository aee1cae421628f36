// The dump folder on Windows: a protected DACL that grants Administrators
// and SYSTEM full control and lets files and folders inside inherit it; no
// other account may read the keys.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/nts/dump.h"

namespace horolin::nts {

namespace {

constexpr wchar_t kPrivateSDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring wide(const std::string& s) {
  const std::u16string u = base::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

}  // namespace

base::Status MakePrivateDir(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return base::Errorf("ntsdumpdir %s: %s", dir.c_str(),
                        base::SystemErrorText(static_cast<int>(GetLastError())).c_str());
  }
  const std::wstring path = wide(dir);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  base::Status result = base::Ok();
  if (!CreateDirectoryW(path.c_str(), &sa)) {
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      result = base::Errorf("ntsdumpdir %s: %s", dir.c_str(), base::SystemErrorText(static_cast<int>(err)).c_str());
    } else {
      const DWORD attrs = GetFileAttributesW(path.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
          (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        result = base::Errorf("ntsdumpdir %s: not a folder", dir.c_str());
      } else {
        // An existing folder gets the same protection, and with it every
        // file inside (inherited).
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        std::wstring mut = path;
        const DWORD rc = SetNamedSecurityInfoW(mut.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS) {
          result = base::Errorf("ntsdumpdir %s: %s", dir.c_str(), base::SystemErrorText(static_cast<int>(rc)).c_str());
        }
      }
    }
  }
  LocalFree(sd);
  return result;
}

}  // namespace horolin::nts
