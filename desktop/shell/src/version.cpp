/*
 * Orders two version strings by parsing each into three numbers plus a list of pre-release
 * identifiers, then comparing field by field until one differs. A string that fails to parse makes
 * the whole comparison nullopt, so callers must tell "equal" (0) from "no answer".
 */
#include "version.h"

#include <cctype>
#include <vector>

namespace tq::shell {

namespace {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    // Without a further separator, p is npos and substr clamps the huge count to the string's end.
    // Empty pieces are kept, so "1..3" yields three parts and parse can reject the empty one.
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::optional<Version> parse(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  // Cut before the dash search, or "1.2.3+a-b" would be taken for a pre-release.
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  std::string core = s, pre;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  // Eighteen digits stay below 10^18, so stoull cannot overflow and throw.
  for (auto& p : parts)
    if (!all_digits(p) || p.size() > 18) return std::nullopt;
  Version v;
  v.major = std::stoull(parts[0]);
  v.minor = std::stoull(parts[1]);
  v.patch = std::stoull(parts[2]);
  if (!pre.empty()) {
    v.pre = split(pre, '.');
    for (auto& id : v.pre)
      if (id.empty()) return std::nullopt;
  }
  return v;
}

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A release ranks above its pre-releases.
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
  for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    bool pn = all_digits(p), qn = all_digits(q);
    if (pn && qn) {
      if (int c = cmp(p.size(), q.size())) return c;  // no leading zeros in semver
      if (int c = cmp(p, q)) return c;
    } else if (pn != qn) {
      return pn ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = cmp(p, q)) {
      return c;
    }
  }
  // All shared identifiers were equal, so the longer list wins: "1.0.0-beta" ranks below
  // "1.0.0-beta.1".
  return cmp(x->pre.size(), y->pre.size());
}

}  // namespace tq::shell
