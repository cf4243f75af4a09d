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

}  // namespace tq::shell
