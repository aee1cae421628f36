/*
 * Files, folders, paths and local time are handled here through the wide Win32 calls, with each
 * UTF-8 path widened just before it is used. A failed call's error code goes through SysError,
 * which turns it into a message, a kind and a system code that callers can test. The opens that
 * hand out an object keep the raw handle in a local guard while the checks run, so that an early
 * return closes it, and then pass it to the object. Appending looks at the path before the open
 * and at the handle after it, because the name may come to mean something else in between.
 */
#include <windows.h>
#include <sddl.h>

#include <cwctype>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/win.h"

namespace horolin::base {

// Code units are copied one by one, which works because wchar_t is 16 bits on Windows; a character
// outside the basic plane stays a surrogate pair of two units.
std::wstring Widen(std::string_view utf8) {
  const std::u16string u = Utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

std::string SystemErrorText(int code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buf, hence the cast of &buf; it has to be released with LocalFree. IGNORE_INSERTS leaves marks
  // such as %1 as they are, since no arguments are passed for them.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n > 0 && buf != nullptr) {
    s = Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // A code the system has no text for still gives a message, for example "Windows error 12345".
  if (s.empty()) s = Sprintf("Windows error %d", code);
  return s;
}

namespace {

// The code is a parameter and is not read here, because formatting the message makes system calls
// of its own that may change the thread's last error. Callers pass GetLastError() straight after
// the call that failed.
Error SysError(const char* op, const std::string& path, DWORD code) {
  ErrorKind kind = ErrorKind::Other;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::NotExist;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = ErrorKind::Exist;
  return Error(Sprintf("%s %s: %s", op, path.c_str(), SystemErrorText(static_cast<int>(code)).c_str()),
               kind, static_cast<int>(code));
}

class HandleWriter final : public Writer {
 public:
  HandleWriter(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleWriter() override {
    // With owned false the handle is only borrowed and stays open after the writer is gone.
    if (owned_) CloseHandle(h_);
  }
  bool Write(std::string_view data) override {
    DWORD written = 0;
    // A write that reports success but took fewer bytes than given counts as failed too.
    return ::WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
  }

 private:
  HANDLE h_;
  bool owned_;
};

// Closes its handle at the end of the scope. To hand the handle on, set h to INVALID_HANDLE_VALUE,
// which the destructor skips. Copying is deleted because two copies would close the same handle
// twice.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace

namespace {

// Every open of an output: a pipe server named by the path learns who we
// are but cannot act as us.
constexpr DWORD kNoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

bool isLinkAttr(DWORD attrs) {
  // INVALID_FILE_ATTRIBUTES has all its bits set, so without the first test a path that does not
  // exist would look like a reparse point.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Builds the error and tests nothing; isLinkAttr does the testing. The kind is Other and the
// system code 0, since no system call failed.
Error isLink(const char* op, const std::string& path) {
  return Error(Sprintf("%s %s: is a symbolic link", op, path.c_str()));
}

// The volume's serial number and the two halves of the file's index on it. Two open handles with
// equal values refer to one file, whatever names they were opened by.
struct FileID {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileID&) const = default;
};

bool fileID(HANDLE h, FileID& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

// Compares the last element of the name the handle really leads to with the last element of the
// name asked for. Asked for C:\logs\a.log, a final name of \\?\C:\logs\a.log gives "a.log" twice
// and true; one of \\?\D:\x\b.log gives "b.log" against "a.log" and false. The folders before the
// last element take no part.
bool EndsAtItsName(void* handle, const std::wstring& asked) {
  HANDLE h = handle;
  std::wstring final(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), 0);
  // On success n leaves out the terminating null; when the buffer is too small it is the size
  // needed, so n >= size means there is no usable name. Either failure counts as a match.
  if (n == 0 || n >= final.size()) return true;
  final.resize(n);
  // The long form of the name asked for, as the final name is written.
  std::wstring longName(1024, L'\0');
  DWORD m = GetLongPathNameW(asked.c_str(), longName.data(), static_cast<DWORD>(longName.size()));
  // The final name uses long names, so a short form such as LONGNA~1.LOG has to be expanded before
  // the comparison. If that fails, the name is compared as it was asked for.
  longName = (m == 0 || m >= longName.size()) ? asked : longName.substr(0, m);
  auto last = [](const std::wstring& p) {
    const std::size_t i = p.find_last_of(L"\\/");
    return i == std::wstring::npos ? p : p.substr(i + 1);
  };
  const std::wstring a = last(final), b = last(longName);
  // TRUE ignores case, and the ordinal comparison does not depend on the user's locale.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

namespace {

// Owns h from construction on and closes it when destroyed. path_ serves the error texts only; all
// work on the file goes through the handle, so it goes on with the same file after a rename.
class HandleAppendFile final : public AppendFile {
 public:
  HandleAppendFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleAppendFile() override { CloseHandle(h_); }

  bool Write(std::string_view data) override {
    // Partial describes the last Write only, so the flag is cleared first.
    partial_ = false;
    // Offset all ones: at the end of the file, whatever the handle's position.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const bool ok = ::WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &written, &at) &&
                    written == data.size();
    // If 40 of 100 bytes go out, Write returns false and Partial true. If none do, Partial stays
    // false, as the file still ends where it did before.
    partial_ = !ok && written > 0;
    return ok;
  }
  bool Partial() const override { return partial_; }
  bool At(const std::string& path) override {
    FILE_STANDARD_INFO std{};
    // A file marked for deletion lives on while handles to it are open, so this is asked of our
    // own handle before the name is looked at.
    if (GetFileInformationByHandleEx(h_, FileStandardInfo, &std, sizeof std) && std.DeletePending) {
      return false;
    }
    // OPEN_REPARSE_POINT opens a link at path as itself, so a link back to our file does not count
    // as the file. BACKUP_SEMANTICS lets a folder now standing at path be opened and found to be
    // different.
    Handle named(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation,
                             nullptr));
    if (named.h == INVALID_HANDLE_VALUE) return false;
    FileID mine, other;
    // Both handles are still open here, so neither index can have been given to another file
    // meanwhile.
    return fileID(h_, mine) && fileID(named.h, other) && mine == other;
  }
  Result<std::int64_t> Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_, &size)) return SysError("stat", path_, GetLastError());
    return static_cast<std::int64_t>(size.QuadPart);
  }
  Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t size) override {
    OVERLAPPED at{};
    // The 64-bit offset goes into two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD n = 0;
    // Bounded at 256 MiB before the cast, as a size of 0x100000000 would otherwise be cut to 0 and
    // look like the end of the file. A result smaller than size is therefore not yet the end; only
    // 0 is.
    const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!::ReadFile(h_, buf, want, &n, &at)) {
      const DWORD code = GetLastError();
      // A read with an explicit offset at or past the end fails with this code instead of
      // succeeding with 0 bytes.
      if (code == ERROR_HANDLE_EOF) return std::size_t{0};
      return SysError("read", path_, code);
    }
    return static_cast<std::size_t>(n);
  }
  Status Truncate() override {
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the handle's current position, so the position has to be moved to 0
    // first. Write is not affected by it, as it names the end of the file itself.
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) {
      return SysError("truncate", path_, GetLastError());
    }
    return Ok();
  }

 private:
  HANDLE h_;
  std::string path_;
  bool partial_ = false;
};

}  // namespace

// Looks at path and at the folder directly above it, not at folders further up. For
// C:\logs\app.log these are that name and C:\logs, and the error names whichever of them is the
// link.
Status RefuseLinks(const char* op, const std::string& path) {
  if (isLinkAttr(GetFileAttributesW(Widen(path).c_str()))) return isLink(op, path);
  const std::string dir = DirName(path);
  if (isLinkAttr(GetFileAttributesW(Widen(dir).c_str()))) return isLink(op, dir);
  return Ok();
}

Result<std::shared_ptr<AppendFile>> OpenAppendFile(const std::string& path) {
  if (Status st = RefuseLinks("open", path); !st) return st.error();
  const std::wstring wide = Widen(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  // A path that does not exist passes, because OPEN_ALWAYS below creates it.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    return Error(Sprintf("open %s: not a regular file", path.c_str()));
  }
  // Read and write data as well as append: a rotation that cannot rename
  // the file copies it and cuts it through this handle. Readers must share
  // writing with us anyway, so this asks nothing more of them.
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES |
                                           SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  // From here on an early return closes h.
  Handle owned(h);
  if (GetFileType(h) != FILE_TYPE_DISK) return Error(Sprintf("open %s: not a regular file", path.c_str()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return SysError("open", path, GetLastError());
  // Opened as itself, a link planted after the check above is refused here.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !EndsAtItsName(h, wide)) {
    return isLink("open", path);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return Error(Sprintf("open %s: not a regular file", path.c_str()));
  }
  // The checks are done: the guard lets go, so that only the HandleAppendFile closes h.
  owned.h = INVALID_HANDLE_VALUE;
  return std::shared_ptr<AppendFile>(std::make_shared<HandleAppendFile>(h, path));
}

namespace {

// A valid h_ means the file is not finished, and the destructor then removes it.
class HandleNewFile final : public NewFile {
 public:
  HandleNewFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleNewFile() override {
    if (h_ != INVALID_HANDLE_VALUE) {
      // The handle must be closed before the delete: CreateNew does not share deletion, so
      // DeleteFileW would fail while it is open.
      CloseHandle(h_);
      (void)DeleteFileW(Widen(path_).c_str());
    }
  }
  Status Write(std::string_view data) override {
    DWORD written = 0;
    if (!::WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size()) {
      return SysError("write", path_, GetLastError());
    }
    return Ok();
  }
  Status Finish() override {
    // A failed flush leaves h_ valid, so the destructor still closes and removes the file.
    if (!FlushFileBuffers(h_)) return SysError("flush", path_, GetLastError());
    CloseHandle(h_);
    // Marks the file as finished, which makes the destructor keep it. Nothing can be written after
    // this.
    h_ = INVALID_HANDLE_VALUE;
    return Ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path) {
  // CREATE_NEW fails on any name that exists, a dangling link included.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr);
  // If the name is taken, the error has kind Exist, which lets a caller tell that case from others
  // and try another name.
  if (h == INVALID_HANDLE_VALUE) return SysError("create", path, GetLastError());
  return std::unique_ptr<NewFile>(std::make_unique<HandleNewFile>(h, path));
}

Result<std::string> ReadFile(const std::string& path) {
  Handle f(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The leading :: picks the Win32 function; a plain ReadFile would mean the one being defined
    // here.
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return SysError("read", path, GetLastError());
    // A successful read of 0 bytes is the end of the file. An empty file gives an empty string,
    // not an error.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

class HandleReader final : public FileReader {
 public:
  HandleReader(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleReader() override { CloseHandle(h_); }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    DWORD n = 0;
    // The same 256 MiB bound as in HandleAppendFile::ReadAt, so a caller reads on until it gets 0.
    const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!::ReadFile(h_, buf, want, &n, nullptr)) return SysError("read", path_, GetLastError());
    return static_cast<std::size_t>(n);
  }

 private:
  HANDLE h_;
  std::string path_;
};

Error notRegular(const std::string& path) {
  return Error(Sprintf("open %s: not a regular file", path.c_str()));
}
Error isDirectory(const std::string& path) {
  return Error(Sprintf("open %s: is a directory", path.c_str()));
}

}  // namespace

Result<std::unique_ptr<FileReader>> OpenRegularFile(const std::string& path) {
  // The attributes are tested before the open, so that no directory or
  // device is opened, and the open handle's type after it: a name such as
  // NUL, CON or a pipe opens a character device or a pipe, never a disk file.
  const std::wstring wide = Widen(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  // Unlike OpenAppendFile, a missing path is an error here, with kind NotExist.
  if (attrs == INVALID_FILE_ATTRIBUTES) return SysError("open", path, GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return isDirectory(path);
  if (attrs & FILE_ATTRIBUTE_DEVICE) return notRegular(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  Handle owned(h);
  if (GetFileType(h) != FILE_TYPE_DISK) return notRegular(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return SysError("open", path, GetLastError());
  // Tested again on the handle, since the name may have come to lead elsewhere after the first
  // look.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return isDirectory(path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return notRegular(path);
  owned.h = INVALID_HANDLE_VALUE;  // the reader owns it now
  return std::unique_ptr<FileReader>(std::make_unique<HandleReader>(h, path));
}

namespace {

// CREATE_ALWAYS empties an existing file at the open, so a failure after that leaves it empty or
// partly written, not with its old content. With flush the data is forced to the device before the
// handle closes.
Status writeFile(const std::string& path, std::string_view data, bool flush) {
  Handle f(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | kNoImpersonation, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  DWORD written = 0;
  if (!::WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    return SysError("write", path, GetLastError());
  }
  if (flush && !FlushFileBuffers(f.h)) return SysError("flush", path, GetLastError());
  return Ok();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data) {
  return writeFile(path, data, false);
}

Status WriteFileFlushed(const std::string& path, std::string_view data) {
  return writeFile(path, data, true);
}

Status Rename(const std::string& oldPath, const std::string& newPath) {
  if (!MoveFileExW(Widen(oldPath).c_str(), Widen(newPath).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Kept in a variable because SystemErrorText makes system calls that may replace the last
    // error, and the code is needed again for the kind and the system code.
    const DWORD code = GetLastError();
    return Error(Sprintf("rename %s %s: %s", oldPath.c_str(), newPath.c_str(),
                         SystemErrorText(static_cast<int>(code)).c_str()),
                 code == ERROR_FILE_NOT_FOUND ? ErrorKind::NotExist : ErrorKind::Other,
                 static_cast<int>(code));
  }
  return Ok();
}

// Works from the bottom up: for C:\a\b\c where only C:\a exists, the calls go up to C:\a, which
// returns Ok, then b is made and then c. A folder that already exists keeps the access list it
// has.
Status MkdirAll(const std::string& dir) {
  const DWORD attrs = GetFileAttributesW(Widen(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return SysError("mkdir", dir, ERROR_DIRECTORY);
  }
  const std::string parent = DirName(dir);
  // A parent equal to dir, or ".", ends the recursion, as there is nothing further up to make.
  if (parent != dir && parent != ".") {
    if (Status s = MkdirAll(parent); !s) return s;
  }
  // An access list of its own, never the one of the folder above (which
  // under C:\ProgramData lets users write): SYSTEM, Administrators and the
  // creating account full control, Users read and execute, as the
  // package's folders have, and what is made inside inheriting it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &sd,
          nullptr)) {
    return SysError("mkdir", dir, GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(Widen(dir).c_str(), &sa) != 0;
  // Read before LocalFree, which may change the last error.
  const DWORD code = GetLastError();
  LocalFree(sd);
  // Another process may have made the folder since the look at the top, so ERROR_ALREADY_EXISTS
  // counts as success.
  if (!made && code != ERROR_ALREADY_EXISTS) return SysError("mkdir", dir, code);
  return Ok();
}

// FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although nothing is
// written. Writing is not shared, so the open fails while another handle has the file open for
// writing; close that one first.
Status SyncFile(const std::string& path) {
  Handle f(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | kNoImpersonation, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  if (!FlushFileBuffers(f.h)) return SysError("sync", path, GetLastError());
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return SysError("remove", path, GetLastError());
  return Ok();
}

// True for folders as well, and for a link whose target is missing, as the link's own attributes
// are read. Any failure to read them gives false.
bool FileExists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool SameFile(const std::string& a, const std::string& b) {
  FileID ids[2];
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // Links are followed here, unlike in HandleAppendFile::At, so a link and its target are the
    // same file. BACKUP_SEMANTICS allows folders to be compared too.
    Handle h(CreateFileW(Widen(*paths[i]).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation, nullptr));
    // A path that cannot be opened gives false, even when a and b are the same text.
    if (h.h == INVALID_HANDLE_VALUE || !fileID(h.h, ids[i])) return false;
  }
  return ids[0] == ids[1];
}

Result<std::string> AbsPath(const std::string& path) {
  const std::wstring w = Widen(path.empty() ? "." : path);
  // With no buffer the call returns the size needed including the terminating null; the second
  // call returns the length without it. For C:\a that is 5 and then 4, and the resize drops the
  // extra unit.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return SysError("abs", path, GetLastError());
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
  if (n == 0) return SysError("abs", path, GetLastError());
  buf.resize(n);
  return Narrow(buf);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return SysError("GetModuleFileName", "", GetLastError());
    // A name that does not fit is cut off and n equals the buffer's size, so only a smaller n is a
    // whole name. The buffer doubles until then: 260, 520, 1040 units.
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

const char* OSName() { return "windows"; }

CivilTime ToLocal(Instant t) {
  // FILETIME counts 100 ns units since 1601-01-01 UTC.
  constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;
  const std::int64_t ns = t.UnixNanos();
  std::int64_t units = ns / 100;
  std::int64_t rem = ns % 100;
  // Division rounds towards zero, so times before 1970 are corrected to round down: -150 ns gives
  // units -1 and rem -50, which become -2 and 50.
  if (rem < 0) {
    rem += 100;
    units -= 1;
  }
  const std::int64_t ft64 = units + kEpochDiff100ns;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ft64 & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ft64) >> 32);
  SYSTEMTIME utc, local;
  CivilTime c = ToUTC(t);
  // The nullptr stands for the system's current time zone. If either conversion fails, the reading
  // in UTC is returned.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return c;
  }
  CivilTime l;
  l.year = local.wYear;
  l.month = local.wMonth;
  l.day = local.wDay;
  l.hour = local.wHour;
  l.minute = local.wMinute;
  l.second = local.wSecond;
  // SYSTEMTIME holds only milliseconds, so the full fraction is taken from the UTC reading, which
  // a shift of zone leaves unchanged.
  l.nanosecond = c.nanosecond;
  // Reading the local fields as if they were UTC makes the difference the zone's offset: 14:00
  // local for 12:00 UTC gives 7200 seconds. The equal nanoseconds cancel out.
  const std::int64_t diff = FromUTC(l).UnixNanos() - FromUTC(c).UnixNanos();
  l.utcOffsetSeconds = static_cast<int>(diff / Second);
  return l;
}

}  // namespace horolin::base
