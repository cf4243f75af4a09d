// Small text helpers shared by the host modules: UTF-8 checks and lossy
// conversion, the way file names and file contents are turned into JSON text.
#pragma once

#include <string>
#include <string_view>

namespace tq::host {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every ill-formed sequence replaced by U+FFFD, so the result can
// always be written as a JSON string.
std::string utf8_lossy(std::string_view bytes);

// ASCII-only lower-casing; used where a comparison ignores letter case.
std::string ascii_lower(std::string_view text);

// Whether JSON text nests arrays and objects deeper than `limit` (brackets
// outside strings), checked before the text is parsed so that no reader of
// the value recurses without bound. For well-formed JSON it is exactly the
// value's depth above `limit`.
bool json_nested_deeper_than(std::string_view text, size_t limit) noexcept;

}  // namespace tq::host
