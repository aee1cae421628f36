// Byte sinks and the file system, with UTF-8 paths on every platform (the
// Windows implementation goes through the wide APIs). Error texts follow the
// pattern "<op> <path>: <system reason>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace horolin::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // One write of the whole buffer; false when it failed.
  virtual bool Write(std::string_view data) = 0;
};

// The process's standard streams, in binary mode (no CRLF translation);
// on a Windows console they write wide text (console.h).
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// A file open for appending (OpenAppendFile); closed when destroyed.
class AppendFile : public Writer {
 public:
  // True when the last Write failed after part of the data went out, so
  // that the file now ends in the middle of it.
  virtual bool Partial() const = 0;
  // Whether path still names this open file: false once it was deleted,
  // renamed away or replaced by another file.
  virtual bool At(const std::string& path) = 0;
  virtual Result<std::int64_t> Size() = 0;
  // Up to size bytes from offset; 0 at the end.
  virtual Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t size) = 0;
  // Cuts the file to nothing; later writes start at its beginning.
  virtual Status Truncate() = 0;
};

// Opens path for appending, created with mode 0644 where that applies; an
// existing file is never truncated. Refused without opening anything that
// could wait or lead elsewhere: a path that is a symbolic link (a reparse
// point on Windows), one that is not a regular file (a FIFO, a device, a
// pipe), and a path whose folder is a link. The open itself follows no link
// and, on Windows, lets no pipe server impersonate this process.
Result<std::shared_ptr<AppendFile>> OpenAppendFile(const std::string& path);
Result<std::shared_ptr<Writer>> OpenAppend(const std::string& path);

// A file that did not exist before (CreateNew); removed when destroyed
// unless Finish succeeded.
class NewFile {
 public:
  virtual ~NewFile() = default;
  virtual Status Write(std::string_view data) = 0;
  // Flushes the file to the device and closes it.
  virtual Status Finish() = 0;
};

// Creates path, which must not exist (not even as a dangling link), with
// mode 0644, following no link (O_CREAT|O_EXCL|O_NOFOLLOW; CREATE_NEW on
// Windows, with no impersonation by a pipe server).
Result<std::unique_ptr<NewFile>> CreateNew(const std::string& path);

// A name for a temporary file beside path that nobody can guess ahead:
// path, a dot, 16 random hexadecimal digits and ".tmp".
std::string RandomTempPath(const std::string& path);

// Fails when path is a symbolic link or another reparse point (a junction,
// a mount point), or when its folder is: "<op> <path>: is a symbolic link".
// A path that does not exist passes.
Status RefuseLinks(const char* op, const std::string& path);

Result<std::string> ReadFile(const std::string& path);

// A file open for reading; closed when destroyed.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to size bytes into buf; 0 at the end of the file.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

// Opens path for reading only when it is a regular file. Nothing else is
// opened in a way that could wait (a FIFO without a writer, a terminal, a
// device): "open <path>: is a directory" or "open <path>: not a regular file".
Result<std::unique_ptr<FileReader>> OpenRegularFile(const std::string& path);

// The whole of a regular file (OpenRegularFile) that holds at most limit
// bytes; a longer one fails with "read <path>: more than <limit> bytes",
// having read no more than limit + 1 of them.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);
// Creates or truncates path and writes data.
Status WriteFile(const std::string& path, std::string_view data);
// The same, and flushed to the disk before it returns.
Status WriteFileFlushed(const std::string& path, std::string_view data);
// Replaces newPath if it exists.
Status Rename(const std::string& oldPath, const std::string& newPath);
// Makes dir and its missing parents (mode 0755; on Windows each with an
// access list of its own: SYSTEM, Administrators and the creating account
// full control, Users read and execute, nothing inherited from above).
Status MkdirAll(const std::string& dir);
Status RemoveFile(const std::string& path);
// Flushes what has been written to path through to the device, so that a
// power loss cannot leave it empty once a rename has put it in place.
Status SyncFile(const std::string& path);
bool FileExists(const std::string& path);
// True when both paths name one existing file, however they are written
// (relative or absolute, other case or separators on Windows, hard links).
bool SameFile(const std::string& a, const std::string& b);

// Absolute form of path against the current directory.
Result<std::string> AbsPath(const std::string& path);
Result<std::string> ExecutablePath();

// Path text helpers; on Windows both "\" and "/" separate elements.
bool IsPathSeparator(char c);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);

// The system's message for an error code (errno, or a Win32 code on Windows).
std::string SystemErrorText(int code);

// "windows"/"linux"... and "amd64"/"arm64"... for the version line.
const char* OSName();
const char* ArchName();

}  // namespace horolin::base
