// A thread-safe writer that keeps everything written to it, for checking
// log output and console text in tests.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <string_view>

#include "internal/base/io.h"

namespace horolin::test {

class CaptureWriter final : public base::Writer {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return true;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The text with the log lines' leading time stamps removed.
  std::string Lines() {
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ",
                                  std::regex::multiline);
    return std::regex_replace(Text(), stamp, "");
  }
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }
  int Count(const std::string& s) {
    const std::string t = Text();
    int n = 0;
    for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace horolin::test
