// printf-style formatting into std::string, checked by the compiler.
#pragma once

#include <cstdarg>
#include <string>

#if defined(__clang__)
#define HOROLIN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define HOROLIN_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif

namespace horolin::base {

std::string Sprintf(const char* fmt, ...) HOROLIN_PRINTF(1, 2);
std::string Vsprintf(const char* fmt, va_list args) HOROLIN_PRINTF(1, 0);

}  // namespace horolin::base
