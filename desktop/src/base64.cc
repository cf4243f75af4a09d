/*
 * Converts between bytes and base64 text, and makes random tokens. libsodium does the conversion
 * in both directions; decoding first runs its own strict scan so that an error can name the fault
 * and its offset. Tokens use the URL-safe alphabet without padding, which base64_decode does not
 * accept in general.
 */
#include "base64.h"

#include <sodium.h>

#include <cstdint>
#include <string>

namespace tq::host {
namespace {

// Gives the 6-bit value of a character, or -1 outside the standard alphabet. The URL-safe "-" and
// "_" therefore count as invalid, as does white space.
int alphabet_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

std::string encode_variant(std::string_view bytes, int variant) {
  // The reported length includes a NUL: one byte in the padded variant needs 5, and 4 remain after
  // the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // drop the terminating NUL sodium writes
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode_variant(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_nopad(std::string_view bytes) {
  return encode_variant(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::string> base64_decode(std::string_view text) {
  // libsodium decodes, but reports only "failed"; this pass finds the first
  // fault so the error says what is wrong and where.
  const auto fail = [](std::string what) {
    return make_error(ErrorCode::kInvalidArgument, std::move(what));
  };
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may only close the text, one or two characters of it.
      if (i + 1 < text.size() && text[i + 1] != '=') {
        return fail("invalid padding at offset " + std::to_string(i));
      }
      // At most two "=" may stand at the end, and never as the first or second character of a
      // group of four: "Q===" fails at offset 1.
      if (i + 2 < text.size() || i % 4 < 2) {
        return fail("invalid padding at offset " + std::to_string(i));
      }
      ++pad;
      continue;
    }
    if (alphabet_value(c) < 0) {
      return fail("invalid character " + describe_char(c) + " at offset " + std::to_string(i));
    }
  }
  // Checked after the scan, so a bad character is reported before a bad length.
  if (text.size() % 4 != 0) {
    return fail("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  if (pad > 0) {
    // The last data character must not carry bits beyond the encoded bytes.
    const size_t last = text.size() - pad - 1;
    const int v = alphabet_value(text[last]);
    // Two "=" leave 12 bits for one byte, so the low 4 must be zero; one "=" leaves 18 bits for
    // two bytes, so the low 2. "QQ==" passes (16), "QR==" fails (17).
    const int stray_mask = (pad == 2) ? 0x0F : 0x03;
    if ((v & stray_mask) != 0) {
      return fail("stray bits in the last character at offset " + std::to_string(last));
    }
  }
  // Room for the unpadded maximum; "QQ==" reserves 3 bytes and is cut to 1 below.
  std::string out(text.size() / 4 * 3, '\0');
  size_t out_len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &out_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("malformed base64");
  }
  out.resize(out_len);
  return out;
}

Result<std::string> random_token() {
  // Repeated calls are fine: sodium_init returns 1 when already initialised, and only a negative
  // result is a failure.
  if (sodium_init() < 0) {
    return make_error(ErrorCode::kUnavailable,
                      "entropy unavailable: libsodium could not be initialised");
  }
  unsigned char buf[32];
  randombytes_buf(buf, sizeof buf);
  // 32 bytes become 43 characters.
  std::string token = base64url_nopad(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
  // sodium_memzero is used because a plain memset on a buffer about to go out of scope may be
  // optimised away.
  sodium_memzero(buf, sizeof buf);
  return token;
}

}  // namespace tq::host
