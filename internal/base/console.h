// The process's standard output and error as Writers of UTF-8 text.
//
// A Windows console shows bytes through its code page (437 or 850 on most
// machines), which turns UTF-8 such as "µs" or a non-ASCII path into
// mojibake; text handed to the console's wide API shows as it is. So when a
// stream is a console, the writer converts each write from UTF-8 to UTF-16
// and writes it wide; when it is a file or a pipe, the bytes go out
// unchanged, as UTF-8. The choice is made once, when the writer is made.
// Elsewhere than on Windows a stream is never treated as a console: a
// terminal there takes UTF-8 bytes.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/io.h"

namespace horolin::base {

// One standard stream as the platform sees it.
class StdStream {
 public:
  virtual ~StdStream() = default;
  // True when the stream is an interactive console, not a file or a pipe.
  virtual bool IsConsole() = 0;
  // The whole text to the console, in UTF-16; false when it failed.
  virtual bool WriteWide(std::u16string_view text) = 0;
  // The bytes as they are; false when it failed.
  virtual bool WriteBytes(std::string_view data) = 0;
};

// A Writer over stream that takes the wide way on a console and the byte
// way otherwise (asked once, here). Wide text goes out in pieces of at most
// kMaxWidePiece UTF-16 units, never splitting a surrogate pair, because
// consoles refuse very large writes.
inline constexpr std::size_t kMaxWidePiece = 8192;
std::shared_ptr<Writer> NewStdWriter(std::shared_ptr<StdStream> stream);

// The platform's standard output and error streams (Stdout and Stderr in
// io.h are the writers over them).
std::shared_ptr<StdStream> StdoutStream();
std::shared_ptr<StdStream> StderrStream();

}  // namespace horolin::base
