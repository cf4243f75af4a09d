// Small URL helpers for the shell's own checks (origins, scheme paths). The
// HTTP scope uses libcurl's parser instead; see http_scope.h.
#pragma once

#include <string>
#include <string_view>

namespace tq::shell {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user information and port
  std::string port;    // as written, "" when absent
  std::string path;    // as written, without query and fragment
};

ParsedUrl parse_url_simple(std::string_view url);
// "scheme://host[:port]" in lower case; "" when the URL has no authority.
std::string url_origin(std::string_view url);
// Whether a path of the main origin is one of the static docs pages ("/docs",
// "/docs/...") or the agents' guide ("/llms.txt"). A path with a "." or ".."
// segment, plain or percent-encoded, is not: it could name a page outside.
bool is_docs_path(std::string_view path);

}  // namespace tq::shell
