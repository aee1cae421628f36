/*
 * Translates Windows security data into the portable model that CheckSecurity judges. The reader
 * fetches a path's owner and DACL in one call, sorts the outcome into not found, no security kept,
 * failure or success, and copies each entry it can read into strings and flags. Nothing returned
 * points into system memory, so the descriptor is freed before the reader returns.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/service/permissions.h"

namespace horolin::service {

namespace {

// Gives an empty string for a null, invalid or unconvertible SID. The system allocates the text,
// so it is copied and then released with LocalFree.
std::string sidText(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return "";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

SecurityReader SystemSecurityReader() {
  return [](const std::string& path) -> base::Result<std::optional<SecurityInfo>> {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide = base::Widen(path);
    // owner and dacl point into sd: they are never freed themselves and must not be used once sd
    // is.
    const DWORD rc = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &dacl, nullptr, &sd);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
      // The NotExist kind matters: CheckPermissions skips such a path, while another kind of error
      // ends the check.
      return base::Error(base::Sprintf("security of %s: not found", path.c_str()), base::ErrorKind::NotExist);
    }
    // A file system that keeps no security (FAT, some of Wine's) says so.
    if (rc == ERROR_NOT_SUPPORTED || rc == ERROR_CALL_NOT_IMPLEMENTED || rc == ERROR_INVALID_FUNCTION ||
        (rc == ERROR_SUCCESS && sd == nullptr)) {
      if (sd) LocalFree(sd);
      return std::optional<SecurityInfo>();
    }
    if (rc != ERROR_SUCCESS) {
      return base::Error(base::Sprintf("security of %s: %s", path.c_str(),
                                       base::SystemErrorText(static_cast<int>(rc)).c_str()));
    }
    SecurityInfo info;
    info.owner = sidText(owner);
    // A null DACL grants everyone access, but one with zero entries grants none; the latter keeps
    // hasDacl true with an empty list.
    info.hasDacl = dacl != nullptr;
    if (dacl) {
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        Ace ace;
        ace.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
          const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
          ace.allow = true;
          ace.mask = a->Mask;
          // SidStart is the first word of a variable-length SID stored inside the entry, so its
          // address serves as the SID pointer.
          ace.sid = sidText(const_cast<DWORD*>(&a->SidStart));
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
          const auto* a = static_cast<const ACCESS_DENIED_ACE*>(raw);
          ace.allow = false;
          ace.mask = a->Mask;
          ace.sid = sidText(const_cast<DWORD*>(&a->SidStart));
        } else {
          // Object and callback entries do not appear on files; one that
          // did is read as a grant to nobody we know, and refused.
          ace.allow = true;
          // The full mask passes the write test in CheckSecurity, and the text below matches no
          // trusted SID, so it appears in the refusal unless the entry is inherit-only.
          ace.mask = kWriteRights;
          ace.sid = base::Sprintf("an entry of type %u", static_cast<unsigned>(header->AceType));
        }
        info.dacl.push_back(std::move(ace));
      }
    }
    LocalFree(sd);
    return std::optional<SecurityInfo>(std::move(info));
  };
}

// Returns an empty string on failure, which the permission check takes as no extra trusted
// account. The first GetTokenInformation call has no buffer and serves only to learn the size.
std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string out;
  if (size > 0) {
    std::vector<unsigned char> buf(size);
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      // The SID lies inside buf, so it is converted before buf goes out of scope.
      out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    }
  }
  CloseHandle(token);
  return out;
}

}  // namespace horolin::service
