// Verification of minisign signatures (Ed25519) with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tq/shell/result.h"

namespace tq::shell {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// Reads a public key given as the key file's text (comment line + key line),
// as standard base64 of that text, or as the bare key line.
Result<MinisignKey> parse_minisign_key(const std::string& text);

// Verifies a .minisig text (untrusted comment, signature line, trusted
// comment, global signature) over `data`: the key id must match, the
// signature ("Ed": over the data; "ED": over its BLAKE2b-512 digest) must
// verify, and so must the global signature over the signature and the
// trusted comment. `signature` may also be standard base64 of that text.
// On success answers the trusted comment.
Result<std::string> minisign_verify(const MinisignKey& key, const std::string& data,
                                    const std::string& signature);

}  // namespace tq::shell
