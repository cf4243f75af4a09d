// The URL scope of the HTTP plugin. URLs are parsed by libcurl's URL parser
// (the same parser that later makes the request), and the parsed scheme,
// host, port and path are matched, never the raw text.
#pragma once

#include <string>
#include <vector>

#include "tq/shell/result.h"
#include "tq/shell/shell.h"

namespace tq::shell {

struct ScopeUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  int port = 0;        // explicit or the scheme's default
  std::string path;    // "/..." as sent
};

// Parses an absolute http or https URL. Refuses user information (the
// "http://allowed@other/" trick) and anything libcurl would not send as is.
Result<ScopeUrl> parse_scope_url(const std::string& url);

class HttpScopeMatcher {
 public:
  explicit HttpScopeMatcher(const HttpScope& scope);
  // Ok when some allow pattern and no deny pattern matches.
  Result<void> check(const std::string& url) const;

 private:
  struct Pattern {
    std::string scheme;
    std::string host;  // exact, "*" or "*.domain"
    int port = -1;     // -1 = any
    std::string path;  // glob with "*"
    bool valid = false;
  };
  static Pattern parse_pattern(const std::string& text);
  static bool matches(const Pattern& p, const ScopeUrl& u);
  std::vector<Pattern> allow_, deny_;
};

}  // namespace tq::shell
