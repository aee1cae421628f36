// The named pipe's security on Windows: its descriptor, and the caller's
// access as its token says, checked per request.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include "internal/control/protocol.h"

namespace horolin::control {

// The pipe's descriptor in SDDL: network logons, the anonymous logon and
// guests denied outright; SYSTEM and Administrators everything; other
// authenticated users read and write data only (no new pipe instances, so
// none of them can pose as the daemon, and no change of the descriptor).
extern const wchar_t* const kPipeSDDL;

// What the token (an impersonation or primary token) makes its holder.
// A token that cannot be asked is no one.
Caller CallerOfToken(HANDLE token);

// The caller on the server end of pipe right now, through its token:
// nothing when it cannot be impersonated.
Access AccessOfPipeClient(HANDLE pipe);

}  // namespace horolin::control

#endif
