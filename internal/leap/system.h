// Whether the system inserts and deletes leap seconds in its clock itself.
//
// Windows (10 1809 and Server 2019 on) does so while its leap-second
// support is on. horolin reads the support's switch once at start, read
// only: the DWORD value "Enabled" under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\LeapSecondInformation.
// Only a value that is there and not 0 counts as on: Windows learns of a
// coming leap from its own time service, which horolin replaces, so where
// no one has turned the support on explicitly horolin makes the leap
// itself. Elsewhere (the native build, on a simulated clock) it is never on.
#pragma once

namespace horolin::leap {

// True when the system makes leap seconds itself.
bool SystemInsertsLeaps();

}  // namespace horolin::leap
