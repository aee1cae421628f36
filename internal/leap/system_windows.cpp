/*
 * Reads one registry DWORD on each call; a missing value, one of another type or a failed read
 * counts as off.
 */
#include "internal/leap/system.h"

#include <windows.h>

namespace horolin::leap {

bool SystemInsertsLeaps() {
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\LeapSecondInformation",
                                  L"Enabled", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return st == ERROR_SUCCESS && value != 0;
}

}  // namespace horolin::leap
