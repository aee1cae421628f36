/*
 * Turns the text of a key file into keys, picks the one a source uses, and makes and checks the
 * MACs of its packets. ParseKeys yields the list that ChooseKey takes over and narrows to one Key,
 * which Sign and CheckReply then work with. Both of them compute through fullMAC, which gives the
 * uncut result; cutting it or accepting a shorter one is left to them. No state is kept between
 * calls, and failures come back as a base::Result error.
 */
#include "internal/keys/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/base/format.h"

namespace horolin::keys {

namespace {

// A signed request is header, key identifier and MAC: 48 + 4 + 16 = 68 bytes for AES128 and MD5,
// 48 + 4 + 20 = 72 for SHA1 and SHA256.
constexpr std::size_t kHeader = 48;
constexpr std::size_t kKeyIDSize = 4;
constexpr std::size_t kAESKeySize = 16;
// A digest key longer than this is no key any server was given.
constexpr std::size_t kMaxSecret = 512;
constexpr std::size_t kSHA256Full = 32;

// One set of overloads serves the three OpenSSL handle types, so each unique_ptr frees its handle
// on the early returns of fullMAC too.
struct Deleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void initCrypto() {
  // Safe to call any number of times from any thread; no configuration
  // file is read.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

// The full MAC of data under key, or nothing when OpenSSL fails.
bool fullMAC(const Key& key, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  initCrypto();
  const auto secret = key.Secret();
  if (key.Type() == KeyType::AES128) {
    std::unique_ptr<EVP_MAC, Deleter> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac) return false;
    std::unique_ptr<EVP_MAC_CTX, Deleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return false;
    // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence an array and not a literal.
    // The parameter only points at it, so it must live until EVP_MAC_init has run; the size 0
    // makes OpenSSL measure the string itself.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    out.assign(16, 0);
    std::size_t len = 0;
    return EVP_MAC_init(ctx.get(), secret.data(), secret.size(), params) == 1 &&
           EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
           EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  }
  // AES128 has returned above, so the last branch stands for MD5 alone.
  const EVP_MD* md = key.Type() == KeyType::SHA256 ? EVP_sha256()
                     : key.Type() == KeyType::SHA1 ? EVP_sha1()
                                                   : EVP_md5();
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx(EVP_MD_CTX_new());
  if (!ctx || md == nullptr) return false;
  // This is the digest's own length, 32 for SHA256 and not the 20 of MACSize. CheckReply depends
  // on that to verify an uncut SHA256 MAC.
  out.assign(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
  unsigned int len = 0;
  // The secret has to be hashed before the data; the other order gives a different digest and no
  // peer would agree with it.
  return EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

// Big-endian, as the identifier stands in the packet: 00 00 01 02 reads as 258. The caller must
// have made sure that b holds at least four bytes.
std::uint32_t readU32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// '\n' is absent because ParseKeys has already split on it; '\r' is included so that lines ending
// in CR LF leave no stray byte on the key.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a line before its comment.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    // Reached only at the start of a word, so a '#' inside one, as in "ab#c", stays part of the
    // key.
    if (i >= line.size() || line[i] == '#') break;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parseID(std::string_view s, std::uint32_t& id) {
  // Ten digits are enough for 4294967295, and they keep v at or below 9999999999, far from
  // overflowing 64 bits; the range check below then rejects what does not fit in 32.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Refusing 0 matters elsewhere: ChooseKey reads 0 as "no id given", and CheckReply reads it as
  // the mark of a crypto-NAK.
  if (v == 0 || v > 0xFFFFFFFFu) return false;
  id = static_cast<std::uint32_t>(v);
  return true;
}

// Compares in upper case against TypeName, so the names exist in one place. t is left as it was
// when nothing matches.
bool parseType(std::string_view s, KeyType& t) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (KeyType k : {KeyType::AES128, KeyType::SHA256, KeyType::SHA1, KeyType::MD5}) {
    if (u == TypeName(k)) {
      t = k;
      return true;
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is raised to upper case, so prefix must be given in capitals.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The secret of a KEY word; the error never shows the word.
base::Result<std::vector<std::uint8_t>> parseSecret(std::string_view word, KeyType type) {
  std::vector<std::uint8_t> out;
  if (startsWithNoCase(word, "HEX:")) {
    const std::string_view hex = word.substr(4);
    if (hex.empty() || hex.size() % 2 != 0) {
      return base::Errorf("HEX key of %zu digits: not an even number of them", hex.size());
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hexDigit(hex[i]);
      const int lo = hexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) return base::Errorf("HEX key with a character that is no hexadecimal digit");
      // Two digits make one byte: "af" gives 10 * 16 + 15 = 175.
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  } else {
    // A word without a prefix is the key itself. The prefix is needed for a text key that itself
    // begins with "HEX:", written as "ASCII:HEX:...".
    const std::string_view ascii = startsWithNoCase(word, "ASCII:") ? word.substr(6) : word;
    out.assign(ascii.begin(), ascii.end());
  }
  // Only a bare "ASCII:" gets here empty, since an empty HEX key has failed above and wordsOf
  // yields no empty words.
  if (out.empty()) return base::Errorf("empty key");
  if (type == KeyType::AES128 && out.size() != kAESKeySize) {
    // OPENSSL_cleanse is used because a plain fill of memory about to be freed may be optimised
    // away.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Errorf("an AES128 key is 16 bytes, this one is %zu", out.size());
  }
  if (out.size() > kMaxSecret) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Errorf("key of %zu bytes: at most %zu", out.size(), kMaxSecret);
  }
  return out;
}

// Joins the identifiers for a message: 1, 2 and 3 become "1, 2 and 3", and a single one stands
// alone.
std::string idList(const std::vector<Key>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
    out += std::to_string(keys[i].ID());
  }
  return out;
}

}  // namespace

// A Key whose secret was moved out has an empty vector and nothing to wipe; each copy of a Key
// wipes its own bytes.
Key::~Key() {
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

const char* TypeName(KeyType t) {
  switch (t) {
    case KeyType::AES128: return "AES128";
    case KeyType::SHA256: return "SHA256";
    case KeyType::SHA1: return "SHA1";
    case KeyType::MD5: return "MD5";
  }
  return "?";
}

std::size_t MACSize(KeyType t) {
  switch (t) {
    case KeyType::AES128: return 16;
    case KeyType::SHA256: return 20;
    case KeyType::SHA1: return 20;
    case KeyType::MD5: return 16;
  }
  return 0;
}

base::Result<std::vector<Key>> ParseKeys(std::string_view text) {
  std::vector<Key> keys;
  // Runs parallel to keys: lines[i] is the line keys[i] came from, so both must grow together. It
  // serves the duplicate message.
  std::vector<int> lines;
  int n = 0;
  while (!text.empty()) {
    ++n;
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The last line may lack its newline; text then becomes empty and ends the loop. n counts
    // blank and comment lines as well, so the numbers match the file.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto words = wordsOf(line);
    if (words.empty()) continue;
    // White space cannot be part of a key, even after "ASCII:", as it would split the key into
    // further words.
    if (words.size() < 2 || words.size() > 3) {
      return base::Errorf("line %d: a key is ID TYPE KEY, this line has %zu words", n, words.size());
    }
    std::uint32_t id = 0;
    if (!parseID(words[0], id)) {
      return base::Errorf("line %d: the key id is not a number from 1 to 4294967295", n);
    }
    // Stays MD5 for a line of two words, where words.back() is the key just as it is with three.
    KeyType type = KeyType::MD5;
    if (words.size() == 3 && !parseType(words[1], type)) {
      // The word is not shown: it may be a key written in the wrong place.
      return base::Errorf("line %d: key %u: the type is none of AES128, SHA256, SHA1, MD5", n, id);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].ID() == id) return base::Errorf("line %d: key %u again (first on line %d)", n, id, lines[i]);
    }
    auto secret = parseSecret(words.back(), type);
    if (!secret) return base::Wrap(secret.error(), base::Sprintf("line %d: key %u: ", n, id));
    keys.emplace_back(id, type, std::move(*secret));
    lines.push_back(n);
  }
  return keys;
}

// Takes the keys by value so that the chosen one can be moved out; the others are destroyed with
// the vector and wipe their secrets.
base::Result<Key> ChooseKey(std::vector<Key> keys, std::uint32_t id) {
  if (keys.empty()) return base::Errorf("holds no key");
  if (id != 0) {
    for (Key& k : keys) {
      if (k.ID() == id) return std::move(k);
    }
    return base::Errorf("has no key %u (it holds %s)", id, idList(keys).c_str());
  }
  if (keys.size() > 1) {
    return base::Errorf("holds keys %s: name the one to use with the source's key option",
                        idList(keys).c_str());
  }
  return std::move(keys.front());
}

base::Result<std::vector<std::uint8_t>> Sign(const Key& key, std::span<const std::uint8_t> packet) {
  if (packet.size() != kHeader) return base::Errorf("keyed request of %zu bytes, not 48", packet.size());
  std::vector<std::uint8_t> mac;
  if (!fullMAC(key, packet, mac)) return base::Errorf("%s MAC failed", TypeName(key.Type()));
  // Cuts SHA256 from 32 bytes to its first 20; the other types already have their MACSize.
  mac.resize(MACSize(key.Type()));
  std::vector<std::uint8_t> out(packet.begin(), packet.end());
  const std::uint32_t id = key.ID();
  out.push_back(static_cast<std::uint8_t>(id >> 24));
  out.push_back(static_cast<std::uint8_t>(id >> 16));
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(id));
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// The length after the header decides the case: 0 to 3 bytes fail, exactly 4 are a crypto-NAK or
// an error, and more must be the identifier plus a MAC of an accepted size.
base::Result<ReplyAuth> CheckReply(const Key& key, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeader) return base::Errorf("reply of %zu bytes has no header", datagram.size());
  const auto tail = datagram.subspan(kHeader);
  if (tail.empty()) return base::Errorf("reply carries no MAC");
  if (tail.size() < kKeyIDSize) return base::Errorf("reply ends in %zu bytes that are no MAC", tail.size());
  const std::uint32_t id = readU32(tail);
  const auto got = tail.subspan(kKeyIDSize);
  if (got.empty()) {
    // Must come before the comparison with key.ID(), which an identifier of 0 would fail.
    if (id == 0) return ReplyAuth{true};
    return base::Errorf("reply carries key id %u without a MAC", id);
  }
  if (id != key.ID()) return base::Errorf("reply is signed with key %u, not %u", id, key.ID());
  const std::size_t want = MACSize(key.Type());
  const bool fullSHA256 = key.Type() == KeyType::SHA256 && got.size() == kSHA256Full;
  if (got.size() != want && !fullSHA256) {
    return base::Errorf("reply carries a MAC of %zu bytes, %s gives %zu", got.size(), TypeName(key.Type()),
                        want);
  }
  std::vector<std::uint8_t> mac;
  if (!fullMAC(key, datagram.first(kHeader), mac)) return base::Errorf("%s MAC failed", TypeName(key.Type()));
  // got.size() is either MACSize or the full 32 of SHA256, never more than mac holds, so the
  // comparison stays in bounds and a cut MAC is checked against the leading bytes.
  if (CRYPTO_memcmp(mac.data(), got.data(), got.size()) != 0) {
    return base::Errorf("reply's MAC does not verify with key %u", key.ID());
  }
  return ReplyAuth{};
}

}  // namespace horolin::keys
