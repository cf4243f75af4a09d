/*
 * Reads minisign public keys and checks signatures made with them. Both entry points bring their
 * input to plain file text with as_file_text(), split it into lines and decode the base64 fields
 * by fixed sizes and offsets. minisign_verify() returns the trusted comment only after both
 * signatures in the file have verified.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace tq::shell {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool b64decode(const std::string& text, std::string& out) {
  // Three bytes for every four characters, plus three for a remainder: 56 characters get 45 bytes
  // of room. The real length is set at the end.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // When given an end pointer, libsodium reports where it stopped instead of failing on stray
  // characters, so text after the base64 has to be caught here.
  if (end != text.data() + text.size()) return false;
  out.resize(len);
  return true;
}

// The text itself when it looks like a minisign file, else its base64 decoding.
std::string as_file_text(const std::string& text) {
  if (text.rfind("untrusted comment:", 0) == 0) return text;
  std::string decoded;
  // A bare key line is valid base64 too, so the decoded text counts only if it starts with the
  // comment. Otherwise the input goes back unchanged.
  if (b64decode(text, decoded) && decoded.rfind("untrusted comment:", 0) == 0) return decoded;
  return text;
}

Error bad(const std::string& what) {
  return make_error(ErrorCode::kPermissionDenied, "update signature: " + what);
}

}  // namespace

Result<MinisignKey> parse_minisign_key(const std::string& text) {
  // The result is 1 when libsodium was already started, so only a negative value is an error and
  // repeated calls are fine.
  if (sodium_init() < 0) return make_error(ErrorCode::kInternal, "libsodium failed to start");
  std::string file = as_file_text(text);
  auto lines = lines_of(file);
  std::string key_line;
  if (!lines.empty() && lines[0].rfind("untrusted comment:", 0) == 0) {
    if (lines.size() < 2) return make_error(ErrorCode::kInvalidArgument, "update key: no key line");
    key_line = lines[1];
  } else {
    key_line = file;
  }
  std::string raw;
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key, hence the
  // offsets 2 and 10 below.
  if (!b64decode(key_line, raw) || raw.size() != 42 || raw.compare(0, 2, "Ed") != 0)
    return make_error(ErrorCode::kInvalidArgument, "update key: not a minisign Ed25519 public key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.public_key.data(), raw.data() + 10, 32);
  return key;
}

Result<std::string> minisign_verify(const MinisignKey& key, const std::string& data,
                                    const std::string& signature) {
  if (sodium_init() < 0) return make_error(ErrorCode::kInternal, "libsodium failed to start");
  auto lines = lines_of(as_file_text(signature));
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0)
    return bad("malformed signature file");
  std::string sig;
  // Laid out like the key, but with a 64-byte signature at the end: 2 + 8 + 64 = 74.
  if (!b64decode(lines[1], sig) || sig.size() != 74) return bad("malformed signature line");
  const std::string alg = sig.substr(0, 2);
  if (alg != "Ed" && alg != "ED") return bad("unsupported signature algorithm");
  const auto* sig_key_id = reinterpret_cast<const unsigned char*>(sig.data() + 2);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  // Checking the id first gives a signature from another key its own message instead of a plain
  // verification failure.
  if (sodium_memcmp(sig_key_id, key.key_id.data(), 8) != 0) return bad("signed with another key");

  int ok;
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.public_key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.public_key.data());
  }
  if (ok != 0) return bad("does not verify");

  const std::string prefix = "trusted comment: ";
  if (lines[2].rfind(prefix, 0) != 0) return bad("no trusted comment");
  std::string comment = lines[2].substr(prefix.size());
  std::string global;
  if (!b64decode(lines[3], global) || global.size() != 64) return bad("malformed global signature");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the comment to this signature, so one copied from another signature file fails.
  // sig_bytes points into sig, which must stay unchanged until here.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_part += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.public_key.data()) != 0)
    return bad("trusted comment does not verify");
  return comment;
}

}  // namespace tq::shell
