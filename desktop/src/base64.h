// Base64 codecs and random tokens, on libsodium.
#pragma once

#include <string>
#include <string_view>

#include "tq/shell/result.h"

namespace tq::host {

// Standard alphabet with "=" padding: how file bytes travel over IPC.
std::string base64_encode(std::string_view bytes);

// Strict decoder for the standard alphabet: padding required and canonical,
// no white space, no stray bits in the last character. The error text
// describes the fault (offending character and offset, length or padding).
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_nopad(std::string_view bytes);

// 32 bytes of the system random source as URL-safe base64 without padding
// (43 characters). Fails with "entropy unavailable: ..." when the random
// source cannot be used.
Result<std::string> random_token();

}  // namespace tq::host
