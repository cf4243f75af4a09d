/*
 * Builds the table of commands a window may call from parsed JSON and judges single calls against
 * it. from_json fills a fresh table and returns it only once the lists have been read, so a failed
 * parse hands out an error and no half-filled table. allows then takes three hurdles in turn: the
 * command sets, the window label patterns through glob_match, and the page's origin through
 * url_origin. The HTTP lists are only checked for shape and stored here.
 */
#include "permissions.h"

#include "commands.h"

namespace tq::host {

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative matcher with one backtrack point: linear in practice, no
  // recursion depth to worry about.
  size_t p = 0, t = 0;
  // star is the position of the last "*" met in the pattern, npos before the first; mark is where
  // the text after its run is currently tried.
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries behind it. With "*ab" and "aab",
      // the "b" fails on the second "a", mark goes from 0 to 1, and the rest then matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string url_origin(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  const size_t end = url.find_first_of("/?#", colon + 3);
  return std::string(url.substr(0, end));
}

Result<PermissionTable> PermissionTable::from_json(const nlohmann::json& permissions,
                                                   std::vector<std::string> local_origins) {
  const auto bad = [](std::string what) {
    return make_error(ErrorCode::kInvalidArgument, "permission table: " + what);
  };
  if (!permissions.is_object()) return bad("not an object");
  const auto cap = permissions.find("capability");
  if (cap == permissions.end() || !cap->is_object()) return bad("missing capability");
  PermissionTable t;
  const auto read_list = [&](const nlohmann::json& obj, const char* key,
                             std::vector<std::string>& out, bool required) -> Result<void> {
    const auto it = obj.find(key);
    if (it == obj.end()) {
      if (required) return bad(std::string("missing ") + key);
      return ok_result();
    }
    if (!it->is_array()) return bad(std::string(key) + " is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return bad(std::string(key) + " holds a non-text entry");
      out.push_back(v.get<std::string>());
    }
    return ok_result();
  };
  std::vector<std::string> allow, deny;
  if (auto r = read_list(*cap, "windows", t.windows_, true); !r.ok()) return r.error();
  if (auto r = read_list(*cap, "allow", allow, true); !r.ok()) return r.error();
  if (auto r = read_list(*cap, "deny", deny, false); !r.ok()) return r.error();
  // An empty window list would make allows refuse each call, so it is reported here.
  if (t.windows_.empty()) return bad("no window");
  for (auto& a : allow) {
    if (a.rfind("plugin:", 0) != 0) return bad("allow entry is not a plugin command: " + a);
    t.allow_.insert(std::move(a));
  }
  // Deny entries need no plugin prefix, so the data can also switch off a host command added
  // below: allows looks at this set first.
  for (auto& d : deny) t.deny_.insert(std::move(d));
  // The host's own commands: the main window may call all of them.
  for (const CommandInfo& c : kCommands) t.allow_.insert(std::string(c.name));
  const auto scope = permissions.find("httpScope");
  if (scope == permissions.end() || !scope->is_object()) return bad("missing httpScope");
  if (auto r = read_list(*scope, "allow", t.http_allow_, true); !r.ok()) return r.error();
  if (auto r = read_list(*scope, "deny", t.http_deny_, false); !r.ok()) return r.error();
  t.local_origins_ = std::move(local_origins);
  return t;
}

bool PermissionTable::allows(std::string_view command, std::string_view window_label,
                             std::string_view url) const {
  if (deny_.count(command) != 0) return false;
  if (allow_.count(command) == 0) return false;
  bool window_ok = false;
  for (const auto& w : windows_) {
    if (glob_match(w, window_label)) window_ok = true;
  }
  if (!window_ok) return false;
  // Local content only: a remote page in the window is granted nothing.
  const std::string origin = url_origin(url);
  for (const auto& o : local_origins_) {
    if (origin == o) return true;
  }
  return false;
}

}  // namespace tq::host
