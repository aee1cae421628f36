// Makes a test's file readable and writable by its owner alone: mode 0600,
// or on Windows owned by the account running the test, with a protected
// access list of that account alone. Wine takes the call and leaves the
// file as it was (its access list follows the Unix mode, which this does
// not change there): tests that need the file private check that it is.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace horolin::test {

inline bool MakePrivateFile(const std::string& path) {
#ifdef _WIN32
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool got = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!got) return false;
  wchar_t* user = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &user)) return false;
  const std::wstring sddl = std::wstring(L"O:") + user + L"D:P(A;;FA;;;" + user + L")";
  LocalFree(user);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring wide(path.begin(), path.end());
  // The owner too: Wine maps the access list to the file's mode by it.
  const DWORD rc = SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  LocalFree(sd);
  return rc == ERROR_SUCCESS;
#else
  return ::chmod(path.c_str(), 0600) == 0;
#endif
}

}  // namespace horolin::test
