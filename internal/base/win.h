// Helpers for Windows-only units: UTF-8 <-> wide text for the W APIs.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace horolin::base {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace horolin::base

#endif
