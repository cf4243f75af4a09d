/*
 * Decides whether a URL may be requested, by comparing its parsed parts with allow and deny
 * patterns. The constructor parses the patterns once; check() then parses each URL with
 * parse_scope_url() and passes the result to matches(), which ends in a glob over the path. A URL
 * that cannot be parsed or that no allow pattern covers is refused, so an empty allow list refuses
 * every URL.
 */
#include "http_scope.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tq::shell {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, what, &s, flags) != CURLUE_OK || !s) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

int default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// Glob with "*" matching any run of characters.
bool glob(std::string_view pat, std::string_view text) {
  // Only the latest "*" is remembered; on a mismatch it takes one more character and the rest is
  // tried again. With "/a*c" on "/abcbc", the "*" first takes "b" and "c" matches, but text is
  // left over, so it grows to "bcb" and the last "c" ends both. A "/" is matched like any other
  // character.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pat.size() && pat[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

Result<ScopeUrl> parse_scope_url(const std::string& url) {
  // Blanks and control characters are refused here, before libcurl gets the text.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return make_error(ErrorCode::kInvalidArgument, "bad url: " + url);
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return make_error(ErrorCode::kInternal, "curl_url failed");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return make_error(ErrorCode::kInvalidArgument, "bad url: " + url);
  ScopeUrl out;
  out.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (out.scheme != "http" && out.scheme != "https")
    return make_error(ErrorCode::kPermissionDenied, "url not allowed by the http scope: " + url);
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD))
    return make_error(ErrorCode::kPermissionDenied, "url not allowed by the http scope: " + url);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty() || host->find('%') != std::string::npos)
    return make_error(ErrorCode::kPermissionDenied, "url not allowed by the http scope: " + url);
  out.host = lower(*host);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port ? std::atoi(port->c_str()) : default_port(out.scheme);
  // libcurl has already removed dot segments, so "/public/../admin" is matched as "/admin".
  out.path = part(u.get(), CURLUPART_PATH).value_or("/");
  return out;
}

HttpScopeMatcher::Pattern HttpScopeMatcher::parse_pattern(const std::string& text) {
  Pattern p;
  auto sep = text.find("://");
  if (sep == std::string::npos) return p;
  p.scheme = lower(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  p.path = slash == std::string::npos ? "/*" : rest.substr(slash);
  if (p.path == "*") p.path = "/*";
  std::string host = authority;
  size_t colon = std::string::npos;
  // An IPv6 host has colons of its own, so only one directly after the "]" starts a port.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string port = authority.substr(colon + 1);
    if (port == "*")
      p.port = -1;
    else if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit))
      p.port = std::stoi(port);
    else
      return p;
  } else {
    p.port = default_port(p.scheme);
  }
  p.host = lower(host);
  p.valid = !p.host.empty() && !p.scheme.empty();
  return p;
}

bool HttpScopeMatcher::matches(const Pattern& p, const ScopeUrl& u) {
  if (!p.valid) return false;
  if (p.scheme != "*" && p.scheme != u.scheme) return false;
  if (p.port != -1 && p.port != u.port) return false;
  if (p.host == "*") {
    // any host
  } else if (p.host.rfind("*.", 0) == 0) {
    // Subdomains only: the suffix must follow a dot, so "evilexample.com"
    // does not match "*.example.com".
    std::string suffix = p.host.substr(1);  // ".example.com"
    // The host must be longer than the suffix: "example.com" has 11 characters against 12 in
    // ".example.com" and fails, while "a.example.com" has 13 and the same ending.
    if (u.host.size() <= suffix.size() ||
        u.host.compare(u.host.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
  } else if (p.host != u.host) {
    return false;
  }
  return glob(p.path, u.path);
}

HttpScopeMatcher::HttpScopeMatcher(const HttpScope& scope) {
  for (const auto& a : scope.allow) allow_.push_back(parse_pattern(a));
  for (const auto& d : scope.deny) deny_.push_back(parse_pattern(d));
}

Result<void> HttpScopeMatcher::check(const std::string& url) const {
  auto u = parse_scope_url(url);
  if (!u.ok()) return u.error();
  auto refuse = [&] {
    return make_error(ErrorCode::kPermissionDenied, "url not allowed by the http scope: " + url);
  };
  // Deny patterns come first, so a URL that matches both lists is refused.
  for (const auto& d : deny_)
    if (matches(d, *u)) return refuse();
  for (const auto& a : allow_)
    if (matches(a, *u)) return {};
  return refuse();
}

}  // namespace tq::shell
