// Helpers for Windows-only units: UTF-8 <-> wide text for the W APIs.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace horolin::base {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Whether an open handle (a HANDLE) ends at the name that was asked for.
// Where links are resolved below the Win32 layer (Wine follows a Unix
// symbolic link as if it were the file, with no reparse attribute), the
// final name shows the link's target; where the system cannot say, it
// passes.
bool EndsAtItsName(void* handle, const std::wstring& asked);

}  // namespace horolin::base

#endif
