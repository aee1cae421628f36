/*
 * Builds error messages and formatted strings. Both variadic functions hand their arguments to
 * Vsprintf, which tries a stack buffer first and allocates only for longer text.
 */
#include "internal/base/error.h"

#include <cstdio>

namespace horolin::base {

Error Errorf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string msg = Vsprintf(fmt, args);
  va_end(args);
  return Error(std::move(msg));
}

Error Wrap(const Error& inner, std::string_view before, std::string_view after) {
  std::string msg;
  msg.reserve(before.size() + inner.Message().size() + after.size());
  msg.append(before).append(inner.Message()).append(after);
  return Error(std::move(msg), inner.Kind(), inner.SysCode());
}

std::string Vsprintf(const char* fmt, va_list args) {
  va_list copy;
  // The first pass uses up the copy, leaving args intact for a second.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminating zero: 255 characters fit here, while 256 need a string of 257
  // that is then cut back to 256.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = Vsprintf(fmt, args);
  va_end(args);
  return s;
}

}  // namespace horolin::base
