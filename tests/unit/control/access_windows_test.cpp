// The pipe's descriptor and the token check, on descriptors and tokens the
// test builds: the process's own token, and the same with Administrators
// made deny-only (what a user's token looks like before elevation), also
// as the caller of a real pipe.
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/win.h"
#include "internal/control/access_windows.h"
#include "internal/control/client.h"
#include "internal/control/server.h"

namespace horolin::control {
namespace {

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE t) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(t, nullptr, sid.data(), &size));
  return sid;
}

TEST(PipeSecurity, DescriptorDeniesRemoteAnonymousAndGuestsAndLimitsUsers) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSDDL, SDDL_REVISION_1, &sd, nullptr));
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, LocalFree);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited into it

  struct Want {
    BYTE type;
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK mask;
  };
  const Want want[] = {
      {ACCESS_DENIED_ACE_TYPE, WinNetworkSid, GENERIC_ALL},
      {ACCESS_DENIED_ACE_TYPE, WinAnonymousSid, GENERIC_ALL},
      {ACCESS_DENIED_ACE_TYPE, WinBuiltinGuestsSid, GENERIC_ALL},
      {ACCESS_ALLOWED_ACE_TYPE, WinLocalSystemSid, GENERIC_ALL},
      {ACCESS_ALLOWED_ACE_TYPE, WinBuiltinAdministratorsSid, GENERIC_ALL},
      {ACCESS_ALLOWED_ACE_TYPE, WinAuthenticatedUserSid, FILE_GENERIC_READ | FILE_WRITE_DATA},
  };
  ASSERT_EQ(dacl->AceCount, std::size(want));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, want[i].type);
    // Allowed and denied ACEs share their layout.
    const auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(a->Mask, want[i].mask);
    std::vector<BYTE> sid = wellKnown(want[i].who);
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&a->SidStart), sid.data()));
  }
  // Users may neither make instances of the pipe (and pose as the daemon)
  // nor change who may use it.
  const auto* users = [&] {
    void* ace = nullptr;
    GetAce(dacl, 5, &ace);
    return static_cast<ACCESS_ALLOWED_ACE*>(ace);
  }();
  EXPECT_EQ(users->Mask & (FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER), 0u);
}

struct Token {
  HANDLE h = nullptr;
  ~Token() {
    if (h != nullptr) CloseHandle(h);
  }
};

// The process's token as an impersonation token; with restrict, the
// Administrators group in it made deny-only.
void buildToken(bool restrict, Token& out) {
  Token process;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process.h));
  Token primary;
  if (restrict) {
    std::vector<BYTE> admins = wellKnown(WinBuiltinAdministratorsSid);
    SID_AND_ATTRIBUTES deny{admins.data(), 0};
    ASSERT_TRUE(CreateRestrictedToken(process.h, 0, 1, &deny, 0, nullptr, 0, nullptr, &primary.h));
  }
  ASSERT_TRUE(DuplicateTokenEx(restrict ? primary.h : process.h, TOKEN_ALL_ACCESS, nullptr,
                               SecurityImpersonation, TokenImpersonation, &out.h));
}

TEST(PipeSecurity, TokensMakeTheirHolders) {
  Token own, user;
  buildToken(false, own);
  buildToken(true, user);
  const Caller me = CallerOfToken(own.h);
  EXPECT_TRUE(me.authenticated);
  EXPECT_FALSE(me.anonymous);
  EXPECT_FALSE(me.network);
  const Caller limited = CallerOfToken(user.h);
  EXPECT_FALSE(limited.admin);
  EXPECT_TRUE(limited.authenticated);
  EXPECT_EQ(AccessFor(limited), me.system ? Access::Full : Access::ReadOnly);
  // No token is no one.
  EXPECT_EQ(AccessFor(CallerOfToken(nullptr)), Access::None);
}

class NullWriter final : public base::Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

// A caller whose Administrators group is deny-only, asking over the pipe:
// read-only commands answered, burst and makestep refused.
TEST(PipeSecurity, ReadOnlyCallerIsRefusedWhatChangesState) {
  const std::string path = ChannelPath("horolin-test-access-" + std::to_string(GetCurrentProcessId()));
  auto server = Listen(path, [](const Request&) { return std::string("{\"done\": true}\n"); },
                       logging::Logger::New(std::make_shared<NullWriter>(), false));
  ASSERT_TRUE(server.ok()) << server.error().Message();
  Token user;
  buildToken(true, user);
  if (CallerOfToken(user.h).system) GTEST_SKIP() << "running as SYSTEM: every command is allowed";
  // Wine's pipes carry the client process's token, not the impersonation
  // token of the thread that opens them, so the limited caller cannot be
  // shown there; the token check itself is TokensMakeTheirHolders.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine: a pipe's client token is its process's";
  }
  ASSERT_TRUE(SetThreadToken(nullptr, user.h));
  const auto ask = [&](Command c) {
    auto text = Call(path, RequestLine(c), 10 * base::Second);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().Message());
    auto r = ReadReply(text.ok() ? *text : std::string("{}"));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Reply{};
  };
  const Reply tracking = ask(Command::Tracking);
  const Reply burst = ask(Command::Burst);
  const Reply step = ask(Command::MakeStep);
  RevertToSelf();
  EXPECT_EQ(tracking.error, "");
  EXPECT_TRUE(burst.refused);
  EXPECT_EQ(burst.error, "burst needs an administrator");
  EXPECT_TRUE(step.refused);
  // The process's own token, an administrator's, may.
  EXPECT_EQ(ask(Command::Burst).error, "");
}

// A pipe of the channel's name made first by someone else, who answers
// whatever is asked: its owner is not SYSTEM, Administrators or this
// user, and the client believes none of it.
TEST(PipeSecurity, AClientBelievesNoPipeMadeBySomeoneElse) {
  const std::string path = ChannelPath("horolin-test-squat-" + std::to_string(GetCurrentProcessId()));
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Owned by the anonymous logon, open to everyone.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:AND:(A;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE pipe = CreateNamedPipeW(base::Widen(path).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &sa);
  // Windows lets a process own objects only as itself: only a system
  // that does not check, as Wine, makes such a pipe for the test.
  if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_OWNER) {
    GTEST_SKIP() << "this system lets no process make a pipe owned by someone else";
  }
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  std::thread squatter([pipe] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buf[512];
    DWORD n = 0;
    if (ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      const char reply[] = "{\"updates\": 1, \"synchronised\": true}\n";
      WriteFile(pipe, reply, sizeof reply, &n, nullptr);  // the NUL that ends a reply too
      FlushFileBuffers(pipe);
    }
    DisconnectNamedPipe(pipe);
  });
  auto text = Call(path, RequestLine(Command::Tracking), 10 * base::Second);
  squatter.join();
  CloseHandle(pipe);
  ASSERT_FALSE(text.ok()) << *text;
  const std::string m = text.error().Message();
  EXPECT_EQ(m.rfind(path + " is not the daemon's: it was made by S-1-5-7, not by SYSTEM, Administrators or "
                    "this user, and is served by process " + std::to_string(GetCurrentProcessId()) + " (", 0),
            0u)
      << m;
  EXPECT_NE(m.find("control_test.exe)"), std::string::npos) << m;
}

}  // namespace
}  // namespace horolin::control
