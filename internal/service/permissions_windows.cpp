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

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// A file or folder as itself: a link or junction is opened, not followed,
// and a pipe server named by the path cannot act as us.
constexpr DWORD kAsItself =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Where the object behind h is, as a DOS path ("C:\...", "\\server\share\...").
std::string finalPath(HANDLE h) {
  std::wstring out(1024, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), VOLUME_NAME_DOS);
  if (n == 0 || n >= out.size()) return "";
  out.resize(n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    out = L"\\\\" + out.substr(8);
  } else if (out.rfind(L"\\\\?\\", 0) == 0) {
    out = out.substr(4);
  }
  return base::Narrow(out);
}

// Where the link at path leads, with every link on the way resolved.
std::string linkTarget(const std::wstring& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return "";
  return finalPath(h.h);
}

// Whether two paths are written alike but for case and a final separator.
bool samePath(const std::string& a, const std::string& b) {
  auto trim = [](std::wstring w) {
    while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return w;
  };
  const std::wstring x = trim(base::Widen(a)), y = trim(base::Widen(b));
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

SecurityReader SystemSecurityReader() {
  return [](const std::string& path) -> base::Result<std::optional<SecurityInfo>> {
    const std::wstring wide = base::Widen(path);
    Handle h(CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, kAsItself,
                         nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return base::Error(base::Sprintf("security of %s: not found", path.c_str()), base::ErrorKind::NotExist);
      }
      return base::Error(base::Sprintf("security of %s: %s", path.c_str(),
                                       base::SystemErrorText(static_cast<int>(code)).c_str()));
    }
    BY_HANDLE_FILE_INFORMATION attrs{};
    if (!GetFileInformationByHandle(h.h, &attrs)) {
      return base::Error(base::Sprintf("security of %s: %s", path.c_str(),
                                       base::SystemErrorText(static_cast<int>(GetLastError())).c_str()));
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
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
    info.hasDacl = dacl != nullptr;
    info.folder = (attrs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A reparse point, or (where links are resolved below the Win32 layer,
    // as Wine does) a handle that ended elsewhere than at the name.
    // Wine marks a Unix symbolic link in the name's attributes only.
    const DWORD named = GetFileAttributesW(wide.c_str());
    info.link = (attrs.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
                !base::EndsAtItsName(h.h, wide);
    if (info.link) {
      info.target = linkTarget(wide);
      // A drive that is itself a link (Wine's Z: is one to the Unix root)
      // leads to where it is.
      if (samePath(info.target, path)) {
        info.link = false;
        info.target.clear();
      }
    }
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
