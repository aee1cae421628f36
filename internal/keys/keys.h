// Symmetric keys: the key file of an NTP source (one key per line,
// "ID TYPE KEY"), and the key identifier and MAC that a keyed request
// carries after its 48-byte header and that a keyed reply must carry.
//
// Types: AES128 (AES-128-CMAC, 16 bytes of MAC), SHA1 (20), SHA256 (20: cut
// to what NTP version 4 carries, as servers send and take it; a full 32 is
// taken in replies too) and MD5 (16, weak; for old servers only). The hash
// types compute digest(key || packet); AES128 computes CMAC(key, packet).
//
// A key's secret is never part of any message: errors name a key by its
// line and identifier only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace horolin::keys {

enum class KeyType { AES128, SHA256, SHA1, MD5 };

// "AES128", "SHA256", "SHA1", "MD5".
const char* TypeName(KeyType t);

// MD5: what a server that offers nothing better forces.
inline bool IsWeak(KeyType t) { return t == KeyType::MD5; }

// Bytes of MAC a request carries after the key identifier.
std::size_t MACSize(KeyType t);

class Key {
 public:
  Key(std::uint32_t id, KeyType type, std::vector<std::uint8_t> secret)
      : id_(id), type_(type), secret_(std::move(secret)) {}
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  Key(Key&& other) noexcept = default;
  Key& operator=(Key&& other) noexcept = default;
  // The secret is wiped from memory.
  ~Key();

  std::uint32_t ID() const { return id_; }
  KeyType Type() const { return type_; }
  std::span<const std::uint8_t> Secret() const { return secret_; }

 private:
  std::uint32_t id_;
  KeyType type_;
  std::vector<std::uint8_t> secret_;
};

// The keys of a key file's text, in file order. A line is "ID TYPE KEY", or
// "ID KEY" for an MD5 key; ID is 1 to 4294967295, TYPE one of the four
// (any case), KEY "HEX:" and an even number of hexadecimal digits,
// "ASCII:" and text, or text without a prefix. "#" at the start of a line
// or after white space begins a comment. The first bad line fails it with
// "line N: ...".
base::Result<std::vector<Key>> ParseKeys(std::string_view text);

// The key a source uses: the only key of the file when id is 0, else the
// key with that identifier. Several keys and no id, no key, or no key of
// that id fail, naming the identifiers the file holds.
base::Result<Key> ChooseKey(std::vector<Key> keys, std::uint32_t id);

// packet (the 48-byte header) followed by the key identifier and the MAC.
base::Result<std::vector<std::uint8_t>> Sign(const Key& key, std::span<const std::uint8_t> packet);

// What a reply to a keyed request said.
struct ReplyAuth {
  // A crypto-NAK (a MAC of only the key identifier 0): the server could not
  // verify the request. Nothing in it is authenticated.
  bool nak = false;
};

// Checks the key identifier and MAC after the first 48 bytes of datagram:
// they must be key's, and the MAC must verify over the header (compared in
// constant time). A crypto-NAK is returned as such; everything else that
// does not verify fails with the reason.
base::Result<ReplyAuth> CheckReply(const Key& key, std::span<const std::uint8_t> datagram);

}  // namespace horolin::keys
