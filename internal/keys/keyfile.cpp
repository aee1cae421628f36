/*
 * Loads one key from a key file in stages, each passing its failure up with the path in front:
 * read the text, parse it, pick the key by id; a separate check goes through a Windows access list
 * for readers outside a fixed set.
 */
#include "internal/keys/keyfile.h"

#include "internal/base/format.h"

namespace horolin::keys {

namespace {

// Rights that let a holder read a file's data: read data, generic read and
// generic all.
constexpr std::uint32_t kReadRights = 0x00000001 | 0x80000000 | 0x10000000;

std::string sidText(const std::string& sid) {
  static const std::pair<const char*, const char*> names[] = {
      {"S-1-1-0", "Everyone"},        {"S-1-5-11", "Authenticated Users"}, {"S-1-5-32-545", "Users"},
      {"S-1-5-4", "INTERACTIVE"},     {"S-1-5-32-546", "Guests"},          {"S-1-3-0", "CREATOR OWNER"},
  };
  for (const auto& [s, name] : names) {
    if (sid == s) return base::Sprintf("%s (%s)", name, s);
  }
  return sid;
}

}  // namespace

base::Status CheckReaders(const std::string& path, const service::SecurityInfo& sd, const std::string& user) {
  // On Windows a missing list grants everyone access, while an empty one grants nobody and passes
  // the loop below.
  if (!sd.hasDacl) {
    return base::Errorf("keyfile %s can be read by everyone (no access control list)", path.c_str());
  }
  for (const service::Ace& ace : sd.dacl) {
    // Deny entries are skipped, not weighed against allows, so a reader allowed here is reported
    // even if also denied. One read bit is enough: mask 0x3 counts, 0x2 does not.
    if (!ace.allow || ace.inheritOnly || (ace.mask & kReadRights) == 0) continue;
    if (ace.sid == service::kSidSystem || ace.sid == service::kSidAdministrators ||
        ace.sid == service::kSidTrustedInstaller || ace.sid == service::kSidOwnerRights ||
        (!user.empty() && ace.sid == user)) {
      continue;
    }
    return base::Errorf("keyfile %s can be read by %s", path.c_str(), sidText(ace.sid).c_str());
  }
  return base::Ok();
}

base::Result<Loaded> LoadKey(const std::string& path, std::uint32_t id) {
  std::vector<std::string> warnings;
  auto text = ReadPrivateFile(path, warnings);
  if (!text) return text.error();
  auto parsed = ParseKeys(*text);
  // The text held the secrets: wiped before it goes.
  std::fill(text->begin(), text->end(), '\0');
  if (!parsed) return base::Wrap(parsed.error(), base::Sprintf("keyfile %s: ", path.c_str()));
  auto key = ChooseKey(std::move(*parsed), id);
  // No colon here, unlike the parse failure: the error's text continues the sentence.
  if (!key) return base::Wrap(key.error(), base::Sprintf("keyfile %s ", path.c_str()));
  return Loaded{std::move(*key), std::move(warnings)};
}

}  // namespace horolin::keys
