/*
 * Splits URLs with plain text searches and builds two checks on top: an origin string for
 * comparison and a test for documentation paths. Nothing is validated or percent-decoded while
 * splitting, and parts that are absent stay empty. Scheme and host are lowercased, while port and
 * path keep their spelling.
 */
#include "url_util.h"

#include <algorithm>
#include <cctype>

namespace tq::shell {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

ParsedUrl parse_url_simple(std::string_view url) {
  ParsedUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user info, so an earlier one cannot make part of it look like the
    // host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // IPv6 hosts contain colons, so the port is sought only after the bracket: "[::1]:80" gives
    // host "[::1]" and port "80".
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close != std::string_view::npos) {
        out.host = lower(host.substr(0, close + 1));
        if (close + 1 < host.size() && host[close + 1] == ':')
          out.port = std::string(host.substr(close + 2));
      } else {
        out.host = lower(host);
      }
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
      out.host = lower(host.substr(0, c));
      out.port = std::string(host.substr(c + 1));
    } else {
      out.host = lower(host);
    }
  }
  auto q = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, q));
  return out;
}

// Gives an empty string when there is no scheme or host. A port is kept as written, with no
// default added or removed.
std::string url_origin(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return {};
  ParsedUrl u = parse_url_simple(url);
  if (u.scheme.empty() || u.host.empty()) return {};
  std::string o = u.scheme + "://" + u.host;
  if (!u.port.empty()) o += ":" + u.port;
  return o;
}

bool is_docs_path(std::string_view path) {
  if (path == "/llms.txt") return true;
  // The slash in the prefix keeps "/docsx" out. This test is case-sensitive; lowercasing comes
  // later, so that "%2E" is found too.
  if (path != "/docs" && path.rfind("/docs/", 0) != 0) return false;
  std::string p = lower(path);
  // Encoded dots are decoded before the segment check, so "/docs/%2e%2e/x" becomes "/docs/../x"
  // and is refused.
  for (size_t at; (at = p.find("%2e")) != std::string::npos;) p.replace(at, 3, ".");
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace tq::shell
