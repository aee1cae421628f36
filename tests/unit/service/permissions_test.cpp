// The permission check over security descriptors built here: the ones a
// safe install has, and the ones that let an ordinary user change what the
// service runs from.
#include "internal/service/permissions.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/io.h"
#include "internal/service/install.h"

namespace horolin::service {
namespace {

constexpr std::uint32_t kFull = 0x001F01FF;        // FILE_ALL_ACCESS
constexpr std::uint32_t kReadExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr std::uint32_t kModify = 0x001301BF;       // read, write, execute, delete
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticated = "S-1-5-11";
constexpr const char* kSomeone = "S-1-5-21-1-2-3-1001";
constexpr const char* kInstaller = "S-1-5-21-1-2-3-500";

// What the package sets: SYSTEM and Administrators full control, Users read
// and execute, nothing inherited from the parent.
SecurityInfo locked() {
  return SecurityInfo{kSidAdministrators, true,
                      {{true, kSidSystem, kFull, false}, {true, kSidAdministrators, kFull, false},
                       {true, kUsers, kReadExecute, false}}};
}

TEST(Permissions, Descriptors) {
  struct Case {
    const char* name;
    std::function<void(SecurityInfo&)> change;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the package's own", [](SecurityInfo&) {}, ""},
      {"owned by SYSTEM", [](SecurityInfo& s) { s.owner = kSidSystem; }, ""},
      {"owned by TrustedInstaller, as under Program Files",
       [](SecurityInfo& s) { s.owner = kSidTrustedInstaller; }, ""},
      {"owned by the installing account", [](SecurityInfo& s) { s.owner = kInstaller; }, ""},
      {"owner unknown", [](SecurityInfo& s) { s.owner.clear(); }, ""},
      // A root folder's default: Authenticated Users may modify.
      {"Authenticated Users modify",
       [](SecurityInfo& s) { s.dacl.push_back({true, kAuthenticated, kModify, false}); },
       "folder C:\\horolin can be written by Authenticated Users (S-1-5-11)"},
      {"Users may append (add a file to a folder)",
       [](SecurityInfo& s) { s.dacl.push_back({true, kUsers, 0x4, false}); },
       "folder C:\\horolin can be written by Users (S-1-5-32-545)"},
      {"Everyone may delete children",
       [](SecurityInfo& s) { s.dacl.push_back({true, "S-1-1-0", 0x40, false}); },
       "folder C:\\horolin can be written by Everyone (S-1-1-0)"},
      {"a user may change the DACL",
       [](SecurityInfo& s) { s.dacl.push_back({true, kSomeone, 0x00040000, false}); },
       "folder C:\\horolin can be written by S-1-5-21-1-2-3-1001"},
      {"generic write for INTERACTIVE",
       [](SecurityInfo& s) { s.dacl.push_back({true, "S-1-5-4", 0x40000000, false}); },
       "folder C:\\horolin can be written by INTERACTIVE (S-1-5-4)"},
      {"generic all for Users",
       [](SecurityInfo& s) { s.dacl.push_back({true, kUsers, 0x10000000, false}); },
       "folder C:\\horolin can be written by Users (S-1-5-32-545)"},
      {"owned by an ordinary user", [](SecurityInfo& s) { s.owner = kSomeone; },
       "folder C:\\horolin is owned by S-1-5-21-1-2-3-1001, not by SYSTEM or Administrators"},
      {"a null DACL", [](SecurityInfo& s) { s.hasDacl = false; },
       "folder C:\\horolin can be written by everyone (no access control list)"},
      // Entries that do not give an ordinary user write access here.
      {"write for CREATOR OWNER, inherited only",
       [](SecurityInfo& s) { s.dacl.push_back({true, kSidCreatorOwner, kFull, true}); }, ""},
      {"Users write, inherited only",
       [](SecurityInfo& s) { s.dacl.push_back({true, kUsers, kModify, true}); }, ""},
      {"a deny entry for Users", [](SecurityInfo& s) { s.dacl.push_back({false, kUsers, kFull, false}); },
       ""},
      {"OWNER RIGHTS", [](SecurityInfo& s) { s.dacl.push_back({true, kSidOwnerRights, kFull, false}); },
       ""},
      {"read attributes and synchronize for Everyone",
       [](SecurityInfo& s) { s.dacl.push_back({true, "S-1-1-0", 0x00100080, false}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityInfo sd = locked();
    c.change(sd);
    const base::Status st = CheckSecurity("folder", "C:\\horolin", sd, kInstaller);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

// Every place the service runs from or writes into is checked, each once;
// what has no security information is listed, what does not exist yet is
// passed over, and the first refusal names its file.
TEST(Permissions, WhatIsChecked) {
  config::Config cfg = config::Default();
  cfg.DriftFile = "/srv/state/drift";
  cfg.StatusFile = "/srv/state/status.json";
  cfg.MetricsFile = "/var/metrics/horolin.prom";
  const auto items = ServiceFiles("/opt/horolin/horolin", "/etc/horolin/horolin.cfg", &cfg);
  std::vector<std::string> paths;
  for (const auto& i : items) paths.push_back(i.what + " " + i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"executable /opt/horolin/horolin", "folder /opt/horolin",
                                             "configuration file /etc/horolin/horolin.cfg",
                                             "folder /etc/horolin", "folder /srv/state", "folder /var/metrics"}));

  std::map<std::string, std::optional<SecurityInfo>> world;
  for (const auto& i : items) world[i.path] = locked();
  world["/srv/state"] = std::nullopt;  // kept no security
  world.erase("/var/metrics");        // made later by the service
  std::vector<std::string> asked;
  SecurityReader read = [&](const std::string& p) -> base::Result<std::optional<SecurityInfo>> {
    asked.push_back(p);
    auto it = world.find(p);
    if (it == world.end()) return base::Error("not found", base::ErrorKind::NotExist);
    return it->second;
  };
  auto got = CheckPermissions(items, read, "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{"/srv/state"});
  EXPECT_EQ(asked.size(), items.size());

  world["/etc/horolin/horolin.cfg"]->dacl.push_back({true, kAuthenticated, kModify, false});
  got = CheckPermissions(items, read, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "configuration file /etc/horolin/horolin.cfg can be written by Authenticated Users (S-1-5-11)");
}

}  // namespace
}  // namespace horolin::service
