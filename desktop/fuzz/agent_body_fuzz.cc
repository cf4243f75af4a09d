// libFuzzer target: the agent server's judge of a request body before it is
// parsed, the nesting bound (json_nested_deeper_than). For well-formed JSON
// it must say exactly whether the value nests deeper than the bound, so no
// deep value slips past it and no shallow one is refused; the JSON reader
// must take the text without crashing either way. (A raw NUL, where the
// reader stops, made a body with text after it pass: the server refuses it.)
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text.h"

namespace {

using nlohmann::json;

size_t depth_of(const json& v) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& child : v) {
    const size_t d = depth_of(child);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The server refuses a body that is not UTF-8 before it looks any further,
  // and one with a NUL (the reader would stop there).
  if (!tq::host::is_valid_utf8(in) || in.find('\0') != std::string_view::npos) return 0;
  const json v = json::parse(in, nullptr, false);
  for (size_t limit : {0u, 1u, 2u, 3u, 5u, 8u, 64u}) {
    const bool deep = tq::host::json_nested_deeper_than(in, limit);
    if (!v.is_discarded() && deep != (depth_of(v) > limit)) {
      std::fprintf(stderr, "agent_body_fuzz: depth %zu judged %s the bound %zu\n", depth_of(v),
                   deep ? "above" : "within", limit);
      std::abort();
    }
  }
  return 0;
}
