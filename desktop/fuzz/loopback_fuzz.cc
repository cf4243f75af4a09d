// libFuzzer target: the loopback servers' HTTP/1.1 request reader, fed any
// bytes a local client might send. Beyond not crashing (the sanitizers watch
// memory and undefined behaviour), a request it accepts must be one HTTP/1.1
// allows and the servers can trust: a known method, a target of visible
// characters, well-formed header lines, one body length, never more than the
// server reads. And what it read must read again the same once written out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loopback.h"
#include "text.h"

namespace {

using tq::host::LoopbackOptions;
using tq::host::detail::HeadReading;
using tq::host::detail::kMaxHeaderBytes;
using tq::host::detail::read_request_head;

void check(bool ok, const char* what, std::string_view in) {
  if (ok) return;
  std::fprintf(stderr, "loopback_fuzz: %s (input of %zu bytes)\n", what, in.size());
  std::abort();
}

bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// A field value: visible characters, spaces, tabs and bytes from 0x80 up;
// no other control character.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string written_out(const HeadReading& r, std::string_view rest) {
  std::string out = r.head.method + " " + r.head.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : r.head.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += rest;
  return out;
}

void check_reading(std::string_view in, const LoopbackOptions& o, bool again) {
  const HeadReading r = read_request_head(in, o);
  const size_t end = in.find("\r\n\r\n");
  if (r.kind == HeadReading::Kind::kNeedMore) {
    check(end == std::string_view::npos && in.size() <= kMaxHeaderBytes,
          "waits for more although the head is complete or too long", in);
    return;
  }
  if (r.kind == HeadReading::Kind::kRefuse) {
    const int s = r.status;
    check(s == 400 || s == 405 || s == 411 || s == 413 || s == 431, "refusal status", in);
    check(s != 413 || !o.truncate_long_bodies, "413 from a server that truncates", in);
    return;
  }
  check(end != std::string_view::npos && end <= kMaxHeaderBytes, "accepted without a whole head",
        in);
  check(r.body_start == end + 4, "body does not start after the blank line", in);
  check(r.body_length <= o.max_body, "body longer than the server reads", in);
  check(!r.truncated || (o.truncate_long_bodies && r.body_length == o.max_body), "truncation", in);
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
  bool known = false;
  for (auto m : kMethods) known = known || r.head.method == m;
  check(known, "unknown method accepted", in);
  check(!r.head.target.empty() && is_visible(r.head.target),
        "target with blanks or control characters", in);
  std::string length_value;
  bool has_length = false;
  for (const auto& [k, v] : r.head.headers) {
    check(!k.empty(), "empty header name", in);
    for (char c : k) check(is_tchar(c), "header name outside the token characters", in);
    check(v.empty() || (v.front() != ' ' && v.front() != '\t'), "value keeps its leading blank",
          in);
    check(is_field_value(v), "header value with a control character", in);
    const std::string name = tq::host::ascii_lower(k);
    check(name != "transfer-encoding", "transfer-encoding accepted", in);
    if (name == "content-length") {
      // Two different lengths leave the body's end in doubt.
      check(!has_length || v == length_value, "conflicting content-length accepted", in);
      has_length = true;
      length_value = v;
    }
  }
  if (has_length) {
    check(!length_value.empty() && length_value.size() <= 15 &&
              length_value.find_first_not_of("0123456789") == std::string::npos,
          "content-length that is not a number", in);
    const unsigned long long declared = std::stoull(length_value);
    check(r.body_length == (declared > o.max_body ? o.max_body : declared), "body length", in);
    check(r.truncated == (declared > o.max_body), "truncated flag", in);
  } else {
    check(r.body_length == 0 && !r.truncated, "a body without content-length", in);
  }
  if (!again) return;
  const std::string out = written_out(r, in.substr(r.body_start));
  const HeadReading r2 = read_request_head(out, o);
  check(r2.kind == HeadReading::Kind::kRequest, "written out, the request is refused", in);
  check(r2.head.method == r.head.method && r2.head.target == r.head.target &&
            r2.head.headers == r.head.headers && r2.body_length == r.body_length,
        "written out, the request reads differently", in);
  check_reading(out, o, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool truncate : {false, true}) {
    LoopbackOptions o;
    o.max_body = 4096;
    o.truncate_long_bodies = truncate;
    check_reading(in, o, true);
  }
  return 0;
}
