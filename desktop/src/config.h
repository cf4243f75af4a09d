// The application context: identity, window, security policy, plugin
// settings and permission table, built once at start from the data compiled
// into the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "permissions.h"
#include "tq/shell/result.h"

namespace tq::host {

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  WindowSettings window;
  std::string csp;  // the main window's policy, directives joined by "; "
  std::vector<std::string> deep_link_schemes;
  bool shell_open = false;
  std::string update_endpoint;
  std::string update_pubkey;  // standard base64 of a minisign public-key file
  PermissionTable permissions;
};

// Builds the context from the two configuration texts. Any malformed or
// missing value fails with a text naming it.
Result<AppContext> generate_context_from(std::string_view app_json,
                                         std::string_view permissions_json);

// The context of the configuration compiled into this program.
Result<AppContext> generate_context();

// Checks that `b64` is standard base64 of a minisign public-key file: an
// "untrusted comment:" line, then the key line (Ed25519 key with key id).
Result<void> check_minisign_pubkey(std::string_view b64);

}  // namespace tq::host
