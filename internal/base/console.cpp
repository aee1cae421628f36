/*
 * Puts a standard stream behind the Writer interface. NewStdWriter asks the stream once whether it
 * is a console and picks the writer that converts to UTF-16 or the one that passes bytes through;
 * both share ownership of the stream.
 */
#include "internal/base/console.h"

#include "internal/base/text.h"

namespace horolin::base {

namespace {

class WideWriter final : public Writer {
 public:
  explicit WideWriter(std::shared_ptr<StdStream> s) : s_(std::move(s)) {}
  bool Write(std::string_view data) override {
    const std::u16string text = Utf8ToUtf16(data);
    std::u16string_view rest = text;
    while (!rest.empty()) {
      // 10000 units go out as 8192 and 1808. If unit 8192 is a high surrogate, the first piece is
      // 8191 and the pair opens the next.
      std::size_t n = std::min(rest.size(), kMaxWidePiece);
      // Keep a surrogate pair together: cut before its high half.
      if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
      if (!s_->WriteWide(rest.substr(0, n))) return false;
      rest.remove_prefix(n);
    }
    return true;
  }

 private:
  std::shared_ptr<StdStream> s_;
};

class ByteWriter final : public Writer {
 public:
  explicit ByteWriter(std::shared_ptr<StdStream> s) : s_(std::move(s)) {}
  bool Write(std::string_view data) override { return s_->WriteBytes(data); }

 private:
  std::shared_ptr<StdStream> s_;
};

}  // namespace

std::shared_ptr<Writer> NewStdWriter(std::shared_ptr<StdStream> stream) {
  if (stream->IsConsole()) return std::make_shared<WideWriter>(std::move(stream));
  return std::make_shared<ByteWriter>(std::move(stream));
}

std::shared_ptr<Writer> Stdout() {
  // Made on the first call, then shared by later callers.
  static const std::shared_ptr<Writer> w = NewStdWriter(StdoutStream());
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static const std::shared_ptr<Writer> w = NewStdWriter(StderrStream());
  return w;
}

}  // namespace horolin::base
