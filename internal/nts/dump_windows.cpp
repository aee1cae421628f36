// The dump folder on Windows: a protected DACL that grants Administrators
// and SYSTEM full control and lets files and folders inside inherit it; no
// other account may read the keys. The folder and its files are opened as
// themselves (a junction or link is refused, not followed), and their owner
// and access list are read and set through that handle, never by name.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "internal/base/atomicfile.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/nts/dump.h"

namespace horolin::nts {

namespace {

constexpr wchar_t kPrivateSDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Rights that let a holder change a file or a folder's contents, or who
// may: write or append data, delete a child, delete, write the DACL, take
// ownership, generic write and all.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Opened as itself, and a pipe server named by the path learns who we are
// but cannot act as us.
constexpr DWORD kOpenFlags =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string lastError() { return base::SystemErrorText(static_cast<int>(GetLastError())); }

std::string sidText(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return "";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

// This process's own account (the service's: SYSTEM).
std::string selfSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string out;
  if (size > 0) {
    std::vector<unsigned char> buf(size);
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    }
  }
  CloseHandle(token);
  return out;
}

bool trustedSid(const std::string& sid, const std::string& self) {
  return sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" || (!self.empty() && sid == self);
}

// Why the object behind h is not the service's alone: an owner that is not
// trusted, or an entry that lets someone else write it. Empty when it is;
// shared then tells whether anyone else may still read it.
std::string notPrivate(HANDLE h, const std::string& self, bool* shared = nullptr) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::SystemErrorText(static_cast<int>(rc));
  std::string why;
  const std::string o = sidText(owner);
  if (o.empty()) {
    why = "has no owner that could be read";
  } else if (!trustedSid(o, self)) {
    why = base::Sprintf("is owned by %s, not by SYSTEM or Administrators", o.c_str());
  } else if (dacl == nullptr) {
    why = "can be written by everyone (no access control list)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      const std::string who = sidText(const_cast<DWORD*>(&a->SidStart));
      // OWNER RIGHTS and CREATOR OWNER stand for the owner, trusted by now.
      if (trustedSid(who, self) || who == "S-1-3-4" || who == "S-1-3-0") continue;
      if (shared) *shared = true;
      if ((a->Mask & kWriteRights) == 0) continue;
      why = base::Sprintf("can be written by %s", who.c_str());
    }
  }
  LocalFree(sd);
  return why;
}

base::Error refused(const std::string& dir, const std::string& why) {
  return base::Error(base::Sprintf("ntsdumpdir %s: %s", dir.c_str(), why.c_str()));
}

// The private DACL, set through h.
DWORD protect(HANDLE h, PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  return SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, dacl, nullptr);
}

// Every entry of the folder: the service's own; with protectAll (a folder
// that was not private until now) made private too, since what it holds
// keeps the entries it had.
base::Status checkEntries(const std::string& dir, PSECURITY_DESCRIPTOR sd, const std::string& self,
                          bool protectAll) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = base::Widen(base::JoinPath(dir, "*"));
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return base::Ok();
    return refused(dir, lastError());
  }
  base::Status result = base::Ok();
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::string entry = base::Narrow(name);
    const std::wstring path = base::Widen(base::JoinPath(dir, entry));
    Handle h(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // gone since it was listed
      result = refused(dir, base::Sprintf("%s: %s", entry.c_str(), lastError().c_str()));
      break;
    }
    if (const std::string why = notPrivate(h.h, self); !why.empty()) {
      result = refused(dir, entry + " " + why);
      break;
    }
    if (!protectAll) continue;
    if (const DWORD rc = protect(h.h, sd); rc != ERROR_SUCCESS) {
      result = refused(dir, base::Sprintf("%s: %s", entry.c_str(), base::SystemErrorText(static_cast<int>(rc)).c_str()));
      break;
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return result;
}

}  // namespace

base::Status MakePrivateDir(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return refused(dir, lastError());
  }
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } freeSD{sd};
  const std::wstring path = base::Widen(dir);
  // Made with its access list: there is no moment at which it inherits
  // the rights of the folder above.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(path.c_str(), &sa) != 0;
  if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return refused(dir, lastError());
  Handle h(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, kOpenFlags,
                       nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return refused(dir, lastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return refused(dir, lastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !base::EndsAtItsName(h.h, path)) {
    return refused(dir, "is a symbolic link");
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return refused(dir, "not a folder");
  const std::string self = selfSid();
  // The owner may always change the access list: one not trusted is refused.
  bool shared = false;
  const std::string why = notPrivate(h.h, self, &shared);
  // Whoever else may write it may have put anything in it.
  if (!why.empty()) return refused(dir, why);
  // A folder made just now has its access list from the start; one that
  // exists gets it when anyone else may still read it. (Only then: Wine
  // keeps an access list as a Unix mode, and one set on a folder that was
  // private already can come back as a mode that lets everyone write.)
  const bool protectAll = !made && shared;
  if (protectAll) {
    if (const DWORD rc = protect(h.h, sd); rc != ERROR_SUCCESS) {
      return refused(dir, base::SystemErrorText(static_cast<int>(rc)));
    }
  }
  return checkEntries(dir, sd, self, protectAll);
}

base::Result<std::string> ReadPrivateFile(const std::string& path, std::size_t limit) {
  const std::wstring wide = base::Widen(path);
  Handle h(CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOpenFlags,
                       nullptr));
  if (h.h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return base::Error(base::Sprintf("open %s: %s", path.c_str(), base::SystemErrorText(static_cast<int>(code)).c_str()),
                       code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? base::ErrorKind::NotExist
                                                                                    : base::ErrorKind::Other,
                       static_cast<int>(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) {
    return base::Error(base::Sprintf("stat %s: %s", path.c_str(), lastError().c_str()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !base::EndsAtItsName(h.h, wide)) {
    return base::Error(base::Sprintf("open %s: is a symbolic link", path.c_str()));
  }
  if (GetFileType(h.h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Error(base::Sprintf("open %s: not a regular file", path.c_str()));
  }
  if (const std::string why = notPrivate(h.h, selfSid()); !why.empty()) {
    return base::Error(path + " " + why);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) {
      return base::Error(base::Sprintf("read %s: %s", path.c_str(), lastError().c_str()));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) return base::Error(base::Sprintf("read %s: more than %zu bytes", path.c_str(), limit));
  }
  return out;
}

// A new file inherits the folder's access list, which MakePrivateDir set.
base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data);
}

}  // namespace horolin::nts
