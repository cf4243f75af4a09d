// The permission table: which commands a window may call. Deny wins, then an
// allow entry must match; anything absent is refused.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tq/shell/result.h"

namespace tq::host {

// Glob match of a whole text: "*" matches any run of characters (also
// empty), "?" one character; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

class PermissionTable {
 public:
  // Reads the "capability" object of the permission data. The host commands
  // of the command table are added to the allow list.
  static Result<PermissionTable> from_json(const nlohmann::json& permissions,
                                           std::vector<std::string> local_origins);

  // Whether a page at `url` in window `window_label` may call `command`.
  bool allows(std::string_view command, std::string_view window_label, std::string_view url) const;

  // Grants the local content of one more origin (the development server's,
  // in a build that loads the window from it).
  void add_local_origin(std::string origin) { local_origins_.push_back(std::move(origin)); }

  const std::set<std::string, std::less<>>& allowed() const { return allow_; }
  const std::vector<std::string>& http_allow() const { return http_allow_; }
  const std::vector<std::string>& http_deny() const { return http_deny_; }

 private:
  std::vector<std::string> windows_;        // window label patterns
  std::vector<std::string> local_origins_;  // only these pages get anything
  std::set<std::string, std::less<>> allow_;
  std::set<std::string, std::less<>> deny_;
  std::vector<std::string> http_allow_;
  std::vector<std::string> http_deny_;
};

// "scheme://host[:port]" of a URL, or "" when it has none.
std::string url_origin(std::string_view url);

}  // namespace tq::host
