// AEAD_AES_SIV_CMAC_256 (RFC 5297): the one AEAD algorithm of NTS. The key is
// 32 bytes, the first half for S2V (AES-CMAC), the second for AES-CTR. A
// sealed message is the 16-byte synthetic IV followed by the ciphertext, so
// it is always 16 bytes longer than the plaintext.
//
// S2V is computed here through OpenSSL's CMAC rather than with OpenSSL's own
// SIV cipher, which fails on an empty plaintext (every NTS request has one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace horolin::nts {

inline constexpr std::uint16_t kAEADAESSIVCMAC256 = 15;
inline constexpr std::size_t kSIVKeySize = 32;
inline constexpr std::size_t kSIVTagSize = 16;
inline constexpr std::size_t kSIVNonceSize = 16;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using SIVKey = std::array<std::uint8_t, kSIVKeySize>;

// SIV-encrypt: the associated data components in order (a nonce, when there
// is one, is the last of them), then the plaintext.
base::Result<Bytes> SIVSeal(const SIVKey& key, std::initializer_list<ByteView> ad,
                            ByteView plaintext);
// SIV-decrypt: the plaintext, or "authentication failed" when the sealed
// message does not match the key and the associated data.
base::Result<Bytes> SIVOpen(const SIVKey& key, std::initializer_list<ByteView> ad, ByteView sealed);

// The RFC 5116 form used by NTS: one associated data and a nonce.
inline base::Result<Bytes> AEADSeal(const SIVKey& key, ByteView nonce, ByteView ad,
                                    ByteView plaintext) {
  return SIVSeal(key, {ad, nonce}, plaintext);
}
inline base::Result<Bytes> AEADOpen(const SIVKey& key, ByteView nonce, ByteView ad,
                                    ByteView sealed) {
  return SIVOpen(key, {ad, nonce}, sealed);
}

// Initialises OpenSSL once, without reading any configuration file: on
// Windows a path any user can create must not change what horolin trusts.
// Every entry point of the package calls it first.
void InitOpenSSL();

// Bytes from OpenSSL's cryptographic generator.
base::Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace horolin::nts
