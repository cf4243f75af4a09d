// The `tqapp` scheme: serves each registered app's files from its version's
// code folder, the three built-in scripts, the runtime tag and the per-app
// content security policy.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tq/shell/result.h"

namespace tq::host {

inline constexpr std::string_view kDefaultAppCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
    "connect-src 'self'; webrtc 'block'; img-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "media-src 'self' data: blob:; object-src 'none'; form-action 'none'; "
    "base-uri 'none'";

inline constexpr std::string_view kRuntimeTag = "<script src=\"/__tq/runtime.js\"></script>";

struct RegisteredApp {
  std::filesystem::path dir;  // the workspace's folder on this device
  std::string app;            // folder name under _tqApps
  std::string version;        // version folder, or "draft"
  std::optional<std::string> csp;
};

// Managed state: host name -> app. Entries are added or replaced, never
// removed.
//
// No lock poisoning is emulated here: the only change made under the lock is
// a map insert-or-assign of an entry built beforehand (strong guarantee), and
// the request handler turns every failure inside into a 404, so no failure
// can leave the map half-changed.
class AppRegistry {
 public:
  void register_app(std::string host, RegisteredApp app);
  // Calls `fn` with the entry for `host` (or nullptr) while holding the lock,
  // so a registration waits until the request is answered.
  template <class Fn>
  auto with_app(const std::string& host, Fn&& fn) const {
    std::lock_guard lock(mu_);
    auto it = apps_.find(host);
    return fn(it == apps_.end() ? nullptr : &it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, RegisteredApp> apps_;  // guarded by mu_
};

// Whether `origin` is a gallery preview's launch origin as the page names it:
// exactly "http://localhost:<port>" or "http://127.0.0.1:<port>", port 1 to
// 65535 in plain digits, nothing after it.
bool is_preview_origin(std::string_view origin);

// Checks the registration arguments that choose a folder or become a header:
// `app` and `version` must not hold "/", "\" or "..", `csp` no line break.
Result<void> validate_registration(std::string_view app, std::string_view version,
                                   const std::optional<std::string>& csp);

struct BuiltinScripts {
  std::string_view runtime;
  std::string_view yjs;
  std::string_view awareness;
};

struct SchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

SchemeResponse serve_app_request(const AppRegistry& registry, std::string_view url,
                                 const BuiltinScripts& scripts);

std::string inject_runtime(std::string_view html);

// Content type by the text after the last "." of `path`.
std::string_view app_content_type(std::string_view path);

// The host part of a URL (no user information, no port) and its path
// (no query, no fragment, not decoded).
struct SplitUrl {
  std::string host;
  std::string path;
};
SplitUrl split_scheme_url(std::string_view url);

}  // namespace tq::host
