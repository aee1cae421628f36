// Failures as values. An Error carries the message a user will read; a
// caller adds context with Wrap, which keeps the inner error's kind so that
// "file does not exist" can still be recognised after wrapping. Result<T>
// holds either a value or an Error; Status is Result<void>.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/base/format.h"

namespace horolin::base {

enum class ErrorKind { Other, NotExist, Exist, Cancelled, Timeout };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int sysCode = 0)
      : message_(std::move(message)), kind_(kind), sysCode_(sysCode) {}

  const std::string& Message() const { return message_; }
  const char* c_str() const { return message_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  // The platform's error code (errno or a Win32 code), 0 when none.
  int SysCode() const { return sysCode_; }

 private:
  std::string message_;
  ErrorKind kind_;
  int sysCode_;
};

Error Errorf(const char* fmt, ...) HOROLIN_PRINTF(1, 2);

// The message becomes before + inner + after, as a format "before%wafter"
// would give; kind and system code stay those of inner.
Error Wrap(const Error& inner, std::string_view before, std::string_view after = {});

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace horolin::base
