// libFuzzer target: the sign-in callback's reading of its query (query_param),
// fed any query text. The value it gives is always UTF-8 (it becomes a JSON
// string), and a value a browser percent-encodes comes back as it was,
// wherever the parameter stands among others.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth.h"
#include "text.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "callback_query_fuzz: %s\n", what);
  std::abort();
}

std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"state", "token", "error"}) {
    if (auto v = tq::host::query_param(in, name))
      check(tq::host::is_valid_utf8(*v), "a value that is not UTF-8");
  }
  // The input as a value: encoded, among other parameters, it reads back.
  const std::string enc = percent_encoded(in);
  const std::string expect = tq::host::utf8_lossy(in);
  for (const std::string& query :
       {"state=" + enc, "a=1&state=" + enc + "&b=%ZZ", "x&state=" + enc + "&state=second"}) {
    const auto got = tq::host::query_param(query, "state");
    check(got.has_value(), "an encoded value is not found");
    check(*got == expect, "an encoded value reads back changed");
  }
  check(!tq::host::query_param("stat=" + enc + "&states=1", "state").has_value(),
        "a near name matched");
  return 0;
}
