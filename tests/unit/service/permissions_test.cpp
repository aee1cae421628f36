// The permission check over security descriptors built here: the ones a
// safe install has, and the ones that let an ordinary user change what the
// service runs from.
#include "internal/service/permissions.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/io.h"
#include "internal/service/install.h"
#include "tests/support/testdir.h"



namespace horolin::service {
namespace {

// The masks are Windows file access rights in hexadecimal. Full control contains the bits that
// several cases grant on their own: 0x40 (delete children), 0x10000 (delete) and 0x40000 (change
// the DACL).
constexpr std::uint32_t kFull = 0x001F01FF;        // FILE_ALL_ACCESS
// Its low byte 0xA9 is 0x80 + 0x20 + 0x08 + 0x01, which leaves out the write bits 0x2 and 0x4. An
// entry with this mask for Users therefore has to be accepted, and locked() relies on that.
constexpr std::uint32_t kReadExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
// Compared with kFull this lacks 0x40, 0x40000 and 0x80000: the low bits are 0x1BF, not 0x1FF. A
// holder can write and delete the object itself, but cannot delete a folder's children or change
// its DACL or owner.
constexpr std::uint32_t kModify = 0x001301BF;       // read, write, execute, delete
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticated = "S-1-5-11";
// This SID and kInstaller differ only in the last number, so a case that accepts one and refuses
// the other shows that whole SIDs are compared. Neither has a friendly name, so refusals print
// this one bare, where Users appears as "Users (S-1-5-32-545)".
constexpr const char* kSomeone = "S-1-5-21-1-2-3-1001";
constexpr const char* kInstaller = "S-1-5-21-1-2-3-500";

// What the package sets: SYSTEM and Administrators full control, Users read
// and execute, nothing inherited from the parent.
SecurityInfo locked() {
  // The initializer is positional, so it depends on the field order of SecurityInfo. Each entry
  // reads: allow (true) or deny (false), SID, mask, inherit-only. The result is returned by value,
  // so a case can change its copy without touching the next one. It starts as neither a folder nor
  // a link; tests that need those set the flags.
  return SecurityInfo{kSidAdministrators, true,
                      {{true, kSidSystem, kFull, false}, {true, kSidAdministrators, kFull, false},
                       {true, kUsers, kReadExecute, false}},
                      false,
                      false,
                      ""};
}

// Each case makes one small change to a descriptor that passes, so a refusal can only come from
// that change. This covers one object judged by its own descriptor; links and the folders above
// are covered by TrustedPaths.
TEST(Permissions, Descriptors) {
  struct Case {
    const char* name;
    std::function<void(SecurityInfo&)> change;
    // Compared as the whole message, so a change of wording in the checker has to be matched here.
    std::string refusal;  // empty: accepted
  };
  // Some entries come in pairs that differ in one condition. Inherit-only kModify for Users is
  // refused when the folder flag is set and accepted when it is not, and OWNER RIGHTS is accepted
  // under a known owner while a cleared owner is refused. Keep both halves of a pair when changing
  // one.
  const std::vector<Case> cases = {
      {"the package's own", [](SecurityInfo&) {}, ""},
      {"owned by SYSTEM", [](SecurityInfo& s) { s.owner = kSidSystem; }, ""},
      {"owned by TrustedInstaller, as under Program Files",
       [](SecurityInfo& s) { s.owner = kSidTrustedInstaller; }, ""},
      {"owned by the installing account", [](SecurityInfo& s) { s.owner = kInstaller; }, ""},
      // Nobody known owns it: it may be anyone, and OWNER RIGHTS with it.
      {"owner unknown", [](SecurityInfo& s) { s.owner.clear(); },
       "folder C:\\horolin has no owner that could be read"},
      {"owner unknown, OWNER RIGHTS full control",
       [](SecurityInfo& s) {
         // The expected text is the same as in the case before: the unreadable owner is what gets
         // reported, not the entry added beside it.
         s.owner.clear();
         s.dacl.push_back({true, kSidOwnerRights, kFull, false});
       },
       "folder C:\\horolin has no owner that could be read"},
      // On a folder, what its new files inherit counts: the service's own
      // files there would be theirs to write.
      {"a folder whose files Users may write (OI)(IO)",
       [](SecurityInfo& s) {
         // The flag has to be set along with the entry. An inherit-only entry gives no access to
         // the object that carries it, so without the flag this descriptor would be accepted, as
         // the later "inherited only" case shows.
         s.folder = true;
         s.dacl.push_back({true, kUsers, kModify, true});
       },
       "folder C:\\horolin can be written by Users (S-1-5-32-545)"},
      {"a folder whose files CREATOR OWNER may write (OI)(IO)",
       [](SecurityInfo& s) {
         // CREATOR OWNER is replaced on a new file by whoever creates it, so the entry gives
         // nothing to users who cannot create files here. That is why it passes where the same
         // kind of entry for Users is refused.
         s.folder = true;
         s.dacl.push_back({true, kSidCreatorOwner, kFull, true});
       },
       ""},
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
    // Adds the case's name to a failure, which would otherwise show only a line inside the loop
    // shared by the whole table.
    SCOPED_TRACE(c.name);
    SecurityInfo sd = locked();
    c.change(sd);
    // The last argument is the account accepted as owner besides the system ones: kInstaller as
    // owner passes, while kSomeone in the same place is refused.
    const base::Status st = CheckSecurity("folder", "C:\\horolin", sd, kInstaller);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      // ASSERT leaves the whole test, not just this case, so the error is not read from an
      // accepted status. The cases after it do not run then.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

// Every place the service runs from, writes into or believes is checked,
// each once; what has no security information is listed, what does not
// exist yet is judged by its folder, and the first refusal names its file.
TEST(Permissions, WhatIsChecked) {
  config::Config cfg = config::Default();
  // The drift file and the status file share /srv/state, so that folder must appear once in the
  // list and not twice. The drift file is also listed itself, while the status and metrics files
  // are represented only by their folders.
  cfg.DriftFile = "/srv/state/drift";
  cfg.StatusFile = "/srv/state/status.json";
  cfg.MetricsFile = "/var/metrics/horolin.prom";
  // This and the dump folder are set from the start but must stay out of the first list; they show
  // up only once a source with NTS is added.
  cfg.NTSTrustedCerts = "/etc/horolin/ca.pem";
  cfg.NTSDumpDir = "/srv/nts";
  auto items = ServiceFiles("/opt/horolin/horolin", "/etc/horolin/horolin.cfg", &cfg);
  std::vector<std::string> paths;
  // Kind and path are joined into one string so that a single comparison covers both. Comparing
  // vectors also fixes the order, which matters because the first refusal is the one reported.
  for (const auto& i : items) paths.push_back(i.what + " " + i.path);
  // Without an nts source neither certificates nor dumps are used.
  EXPECT_EQ(paths, (std::vector<std::string>{"executable /opt/horolin/horolin", "folder /opt/horolin",
                                             "configuration file /etc/horolin/horolin.cfg",
                                             "folder /etc/horolin", "folder /srv/state", "folder /var/metrics",
                                             "drift file /srv/state/drift"}));
  config::Source nts;
  nts.Kind = "server";
  nts.Address = "time.example";
  nts.NTS = true;
  cfg.Sources.push_back(nts);
  // This source does not set NTS, and its key file is listed all the same: a key file depends on
  // its own field.
  config::Source keyed;
  keyed.Kind = "server";
  keyed.Address = "192.0.2.1";
  keyed.KeyFile = "/etc/horolin/keys";
  cfg.Sources.push_back(keyed);
  // The list is built from the configuration as it stands at the call, so it has to be built again
  // after the sources are added.
  items = ServiceFiles("/opt/horolin/horolin", "/etc/horolin/horolin.cfg", &cfg);
  paths.clear();
  for (const auto& i : items) paths.push_back(i.what + " " + i.path);
  // The new entries come after the old ones. The folder of ca.pem and of keys is /etc/horolin,
  // which is already listed and so is not repeated.
  EXPECT_EQ(paths, (std::vector<std::string>{"executable /opt/horolin/horolin", "folder /opt/horolin",
                                             "configuration file /etc/horolin/horolin.cfg",
                                             "folder /etc/horolin", "folder /srv/state", "folder /var/metrics",
                                             "drift file /srv/state/drift", "trusted certificates /etc/horolin/ca.pem",
                                             "NTS dump folder /srv/nts", "key file /etc/horolin/keys"}));

  // The map can express three states: a path with a descriptor, a path that exists but keeps no
  // security (nullopt), and a path that is not there at all (no key). The reader below turns the
  // last into NotExist.
  std::map<std::string, std::optional<SecurityInfo>> world;
  for (const auto& i : items) world[i.path] = locked();
  // The check also reads the folders above each item, up to the root, so these need entries even
  // though ServiceFiles does not list them.
  for (const char* p : {"/", "/opt", "/etc", "/srv", "/var"}) world[p] = locked();
  world["/srv/state"] = std::nullopt;  // kept no security
  // With this key gone, the metrics folder is judged by /var, which is locked() and passes.
  world.erase("/var/metrics");        // made later by the service
  std::map<std::string, int> asked;
  // The world is captured by reference, so the later edits to it are seen by this same reader
  // without building a new one.
  SecurityReader read = [&](const std::string& p) -> base::Result<std::optional<SecurityInfo>> {
    // Counted before the lookup, so a question about a missing path counts too. That is why
    // /var/metrics is expected to be asked once, although it is not found.
    ++asked[p];
    auto it = world.find(p);
    if (it == world.end()) return base::Error("not found", base::ErrorKind::NotExist);
    return it->second;
  };
  auto got = CheckPermissions(items, read, "");
  ASSERT_TRUE(got) << got.error().Message();
  // On success the result holds the paths that could not be judged. Only the folder appears,
  // because the drift file inside it still has a descriptor of its own.
  EXPECT_EQ(*got, std::vector<std::string>{"/srv/state"});
  // /opt/horolin is both an item and the folder above the executable, yet it must be read once, so
  // answers are shared within a run. These counts hold only before the next CheckPermissions call,
  // which goes through the same counter.
  for (const auto& i : items) EXPECT_EQ(asked[i.path], 1) << i.path;  // each read once
  // The root lies above every item, which makes it the path most likely to be read repeatedly.
  EXPECT_EQ(asked["/"], 1);

  world["/etc/horolin/horolin.cfg"]->dacl.push_back({true, kAuthenticated, kModify, false});
  got = CheckPermissions(items, read, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "configuration file /etc/horolin/horolin.cfg can be written by Authenticated Users (S-1-5-11)");
  // Only the first refusal in list order is returned. The configuration file comes before the
  // certificates, dump folder and key file, so leaving it open to writing would hide each of the
  // refusals tested next.
  world["/etc/horolin/horolin.cfg"] = locked();

  // The trust anchor and the dump folder are checked like the rest.
  world["/etc/horolin/ca.pem"]->dacl.push_back({true, kUsers, kModify, false});
  got = CheckPermissions(items, read, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "trusted certificates /etc/horolin/ca.pem can be written by Users (S-1-5-32-545)");
  world["/etc/horolin/ca.pem"] = locked();
  world["/srv/nts"]->owner = kSomeone;
  got = CheckPermissions(items, read, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "NTS dump folder /srv/nts is owned by S-1-5-21-1-2-3-1001, not by SYSTEM or Administrators");
  world["/srv/nts"] = locked();
  world["/etc/horolin/keys"]->dacl.push_back({true, kUsers, kModify, false});
  got = CheckPermissions(items, read, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "key file /etc/horolin/keys can be written by Users (S-1-5-32-545)");
}

// A folder of trusted certificates: the folder and every file in it.
TEST(Permissions, EveryTrustedCertificateIsChecked) {
  // Real files are needed here, because ServiceFiles looks into the certificate folder itself to
  // find what it holds.
  test::TempDir tmp;
  const std::string certs = base::JoinPath(tmp.path(), "certs");
  ASSERT_TRUE(base::MkdirAll(certs).ok());
  // Written as b, then a, so that the order expected below comes from sorting and not from the
  // order of creation.
  for (const char* name : {"b.pem", "a.pem"}) ASSERT_TRUE(base::WriteFile(base::JoinPath(certs, name), "x").ok());
  config::Config cfg = config::Default();
  cfg.DriftFile.clear();
  cfg.NTSTrustedCerts = certs;
  config::Source nts;
  nts.Kind = "server";
  nts.Address = "time.example";
  nts.NTS = true;
  cfg.Sources = {nts};
  std::vector<std::string> got;
  // The folder and the files in it carry the same kind, so filtering by kind keeps both and drops
  // the executable, configuration and other folders.
  for (const auto& i : ServiceFiles("/opt/horolin/horolin", "/etc/horolin/horolin.cfg", &cfg)) {
    if (i.what == "trusted certificates") got.push_back(i.path);
  }
  EXPECT_EQ(got, (std::vector<std::string>{certs, base::JoinPath(certs, "a.pem"), base::JoinPath(certs, "b.pem")}));
}

// One trusted path over a small tree: C:\ (a volume's root, with its
// defaults), C:\ProgramData (users may add files and folders), and
// C:\ProgramData\horolin (the package's own). Each case changes the tree
// and checks one path.
TEST(Permissions, TrustedPaths) {
  // The same bits mean different things for a path below. Adding a file or subfolder cannot
  // replace something that already exists, so it is tolerated on a folder above; it counts once
  // that folder is the nearest existing one to a missing path.
  constexpr std::uint32_t kAddSubfolder = 0x4;
  constexpr std::uint32_t kAddFile = 0x2;
  constexpr std::uint32_t kDeleteChild = 0x40;
  // The right to delete or rename the folder itself, where kDeleteChild covers what the folder
  // holds. Either one on a folder above lets its holder put something else at the path.
  constexpr std::uint32_t kDelete = 0x10000;
  using World = std::map<std::string, std::optional<SecurityInfo>>;
  // Works on a copy and returns it, so it can wrap locked() directly. Without the flag,
  // inherit-only entries on the descriptor would not count.
  auto folder = [](SecurityInfo s) {
    s.folder = true;
    return s;
  };
  // The link flag and the target are set together. An empty target stands for one that could not
  // be read, which is a refusal of its own.
  auto link = [](SecurityInfo s, std::string target) {
    s.link = true;
    s.target = std::move(target);
    return s;
  };
  const std::string root = "/";
  const std::string data = "/ProgramData";
  const std::string home = "/ProgramData/horolin";
  // Builds a new tree on each call, so a case may erase or change entries freely without affecting
  // the next one.
  auto base = [&] {
    World w;
    SecurityInfo r = folder(locked());
    // A root's defaults: Authenticated Users add folders, and modify what
    // is made below (inherit-only), CREATOR OWNER full control below.
    r.owner = kSidTrustedInstaller;
    // None of the three entries added to the root may cause a refusal for an existing path below
    // it: the first only allows adding folders, and the other two do not apply to the root itself.
    r.dacl.push_back({true, kAuthenticated, kAddSubfolder, false});
    r.dacl.push_back({true, kAuthenticated, kModify, true});
    r.dacl.push_back({true, kSidCreatorOwner, kFull, true});
    w[root] = r;
    SecurityInfo d = folder(locked());
    d.owner = kSidSystem;
    // This entry makes two outcomes differ. /ProgramData/horolin/drift passes because its folder
    // exists, while /ProgramData/nts is refused because a user could create that missing folder
    // first.
    d.dacl.push_back({true, kUsers, kAddFile | kAddSubfolder, false});
    w[data] = d;
    w[home] = folder(locked());
    w[home + "/drift"] = locked();
    return w;
  };
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    Protected item;
    std::string refusal;  // empty: accepted
    // Has a default so that most cases can leave it out. It is compared only for accepted cases.
    std::vector<std::string> unchecked = {};
  };
  // The item is written as kind and path, and the kind is repeated in the refusal. When a folder
  // on the way is at fault, the message names that folder instead: a missing /ProgramData/nts is
  // reported as "folder /ProgramData".
  const std::vector<Case> cases = {
      {"the package's folder and a file in it", [](World&) {}, {"drift file", home + "/drift"}, ""},
      // Missing: judged by the nearest folder that exists.
      {"a missing file in the package's folder", [](World&) {}, {"drift file", home + "/new/deeper/drift"}, ""},
      {"a missing folder under ProgramData, which users may add to", [](World&) {},
       {"NTS dump folder", data + "/nts"}, "folder /ProgramData can be written by Users (S-1-5-32-545)"},
      {"a missing folder two levels under ProgramData", [&](World& w) { w.erase(home); },
       {"folder", home + "/state"}, "folder /ProgramData can be written by Users (S-1-5-32-545)"},
      // Inherit-only entries give the service's new files to others.
      {"a folder whose new files Users may write",
       [&](World& w) { w[home]->dacl.push_back({true, kUsers, kModify, true}); }, {"folder", home},
       "folder /ProgramData/horolin can be written by Users (S-1-5-32-545)"},
      {"a missing file in a folder whose new files Users may write",
       [&](World& w) { w[home]->dacl.push_back({true, kUsers, kModify, true}); },
       {"drift file", home + "/drift2"}, "folder /ProgramData/horolin can be written by Users (S-1-5-32-545)"},
      {"an owner that could not be read", [&](World& w) { w[home + "/drift"]->owner.clear(); },
       {"drift file", home + "/drift"}, "drift file /ProgramData/horolin/drift has no owner that could be read"},
      // Links are judged themselves and by what they lead to.
      {"a link owned by a user", [&](World& w) {
         // The target is the drift file, which passes by itself, so the refusal can only come from
         // the owner of the link.
         SecurityInfo l = link(locked(), home + "/drift");
         l.owner = kSomeone;
         w[home + "/ca.pem"] = l;
       },
       {"trusted certificates", home + "/ca.pem"},
       "trusted certificates /ProgramData/horolin/ca.pem is owned by S-1-5-21-1-2-3-1001, not by SYSTEM or "
       "Administrators"},
      {"a safe link to a file users may write",
       [&](World& w) {
         // Built by a lambda called on the spot, because the descriptor needs one more entry
         // before it is stored. The refusal names this target and not the link, while keeping the
         // item's kind.
         w["/Users/me/ca.pem"] = [] {
           SecurityInfo s = locked();
           s.dacl.push_back({true, kUsers, kModify, false});
           return s;
         }();
         w[home + "/ca.pem"] = link(locked(), "/Users/me/ca.pem");
       },
       {"trusted certificates", home + "/ca.pem"},
       "trusted certificates /Users/me/ca.pem can be written by Users (S-1-5-32-545)"},
      {"a safe link to a safe file", [&](World& w) { w[home + "/ca.pem"] = link(locked(), home + "/drift"); },
       {"trusted certificates", home + "/ca.pem"}, ""},
      {"a link whose target could not be read", [&](World& w) { w[home + "/ca.pem"] = link(locked(), ""); },
       {"trusted certificates", home + "/ca.pem"},
       "trusted certificates /ProgramData/horolin/ca.pem is a link whose target could not be read"},
      {"a link to itself", [&](World& w) { w[home + "/ca.pem"] = link(locked(), home + "/ca.pem"); },
       {"trusted certificates", home + "/ca.pem"},
       "trusted certificates /ProgramData/horolin/ca.pem: more than 8 links on the way"},
      {"a junction above, into a folder users may replace",
       [&](World& w) {
         // A junction is both a folder and a link. It sits in the middle of the item's path, so
         // the walk has to follow links in the folders on the way and not just at the end.
         w[home + "/state"] = link(folder(locked()), "/Users/me/state");
         SecurityInfo me = folder(locked());
         // The only fault in this tree. The state folder and the drift file in it are both
         // locked(), but the owner of /Users/me can swap the state folder for another, so the
         // refusal names that folder and its parent.
         me.owner = kSomeone;
         w["/Users"] = folder(locked());
         w["/Users/me"] = me;
         w["/Users/me/state"] = folder(locked());
         w["/Users/me/state/drift"] = locked();
       },
       {"drift file", home + "/state/drift"},
       "folder /Users/me/state can be replaced by S-1-5-21-1-2-3-1001, who owns folder /Users/me"},
      // Folders above: who may rename or replace what they hold.
      {"a folder above whose children users may delete",
       [&](World& w) { w[data]->dacl.push_back({true, kUsers, kDeleteChild, false}); },
       {"drift file", home + "/drift"},
       "drift file /ProgramData/horolin/drift can be replaced by Users (S-1-5-32-545) through folder /ProgramData"},
      {"a folder above that users may rename",
       [&](World& w) { w[data]->dacl.push_back({true, kUsers, kDelete, false}); }, {"drift file", home + "/drift"},
       "drift file /ProgramData/horolin/drift can be replaced by Users (S-1-5-32-545) through folder /ProgramData"},
      {"a root that users may 'delete' (a root cannot be renamed)",
       [&](World& w) { w[root]->dacl.push_back({true, kUsers, kDelete, false}); }, {"drift file", home + "/drift"},
       ""},
      {"a root whose access list users may change",
       [&](World& w) { w[root]->dacl.push_back({true, kUsers, 0x00040000, false}); },
       {"drift file", home + "/drift"},
       "drift file /ProgramData/horolin/drift can be replaced by Users (S-1-5-32-545) through folder /"},
      {"a folder above owned by a user", [&](World& w) { w[data]->owner = kSomeone; },
       {"drift file", home + "/drift"},
       "drift file /ProgramData/horolin/drift can be replaced by S-1-5-21-1-2-3-1001, who owns folder /ProgramData"},
      {"a folder above with no owner that could be read", [&](World& w) { w[data]->owner.clear(); },
       {"drift file", home + "/drift"},
       "folder /ProgramData above drift file /ProgramData/horolin/drift has no owner that could be read"},
      {"a folder above with a null DACL", [&](World& w) { w[data]->hasDacl = false; },
       {"drift file", home + "/drift"},
       "drift file /ProgramData/horolin/drift can be replaced by everyone through folder /ProgramData (no access "
       "control list)"},
      // What keeps no security is listed, not refused.
      {"a file system without security", [&](World& w) { w[home + "/drift"] = std::nullopt; },
       {"drift file", home + "/drift"}, "", {home + "/drift"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change has to be made before the path is checked, since the reader looks into this same
    // tree.
    World w = base();
    c.change(w);
    // The local lambda named base does not get in the way here: a name before :: is looked up
    // among namespaces and types, not variables.
    SecurityReader read = [&](const std::string& p) -> base::Result<std::optional<SecurityInfo>> {
      auto it = w.find(p);
      if (it == w.end()) return base::Error("not found", base::ErrorKind::NotExist);
      return it->second;
    };
    std::vector<std::string> unchecked;
    // Paths without security are added to the last argument, so a call can succeed and still have
    // left something unjudged.
    const base::Status st = CheckTrustedPath(c.item, read, kInstaller, unchecked);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      // Shows that an accepted path was really judged: for every case but the one without
      // security, this list must be empty.
      EXPECT_EQ(unchecked, c.unchecked);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

#ifdef _WIN32
// This system's reader on real files: a folder and a file as themselves,
// a missing path as missing, and a tree made here passing the whole check
// (where the system keeps security, as Windows and Wine do).
TEST(Permissions, SystemReader) {
  test::TempDir tmp;
  const std::string file = base::JoinPath(tmp.path(), "horolin.cfg");
  ASSERT_TRUE(base::WriteFile(file, "server 127.0.0.1\n").ok());
  const SecurityReader read = SystemSecurityReader();
  auto dir = read(tmp.path());
  ASSERT_TRUE(dir) << dir.error().Message();
  // There are two layers to unwrap: the result says whether the read worked, and the optional
  // inside says whether security is kept there. An empty optional is no failure, but there is
  // nothing to check, so the rest is skipped.
  if (!*dir) GTEST_SKIP() << "no security kept for " << tmp.path();
  EXPECT_FALSE((*dir)->owner.empty());
  EXPECT_TRUE((*dir)->folder);
  EXPECT_FALSE((*dir)->link);
  auto f = read(file);
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE((*f)->folder);
  EXPECT_FALSE((*f)->link);
  // The kind of error matters, not just the failure: NotExist is what makes the check fall back to
  // the nearest folder that exists.
  auto none = read(base::JoinPath(tmp.path(), "none"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorKind::NotExist));
  // Here the parent is missing as well, which Windows reports with a different code (path not
  // found, not file not found). Both have to arrive as NotExist, or a path several levels deep
  // could not be judged by an existing folder.
  auto deeper = read(base::JoinPath(tmp.path(), "none\\deeper"));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(deeper.error().Is(base::ErrorKind::NotExist));

  auto checked = CheckSystemPath("configuration file", file);
  EXPECT_TRUE(checked) << checked.error().Message();
  // Neither the state folder nor the drift file exists, so this passes only if the walk climbs to
  // the temporary folder and accepts it, including what new files there would inherit.
  checked = CheckSystemPath("drift file", base::JoinPath(tmp.path(), "state\\drift"));
  EXPECT_TRUE(checked) << checked.error().Message();
}
#endif

}  // namespace
}  // namespace horolin::service
