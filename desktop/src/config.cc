/*
 * Turns the application and permission JSON into one AppContext, or returns the first error found.
 * Identity is read first, then the window, the content policy, the plugin settings and the update
 * key, and the permission table comes last. Each part is checked as it is copied into a local
 * context, so a caller gets either a complete context or an error and never a half-filled one. The
 * public key check can also be called by itself.
 */
#include "config.h"

#include <nlohmann/json.hpp>

#include "base64.h"
#include "config_data.h"
#include "tq/shell/shell.h"

namespace tq::host {
namespace {

using nlohmann::json;

Error bad(std::string what) {
  return make_error(ErrorCode::kInvalidArgument, "configuration: " + std::move(what));
}

// A missing key, a value of another type and an empty text all give the same error, so callers
// need no emptiness test of their own.
Result<std::string> text_at(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) {
    return bad(std::string(key) + " must be a non-empty text");
  }
  return it->get<std::string>();
}

// Accepts 1 to 100000, which makes the final cast to int lossless. A fraction such as 800.0 fails
// because it is not stored as an integer. An unsigned value too large for int64_t reads as
// negative and fails too.
Result<int> positive_at(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
      it->get<int64_t>() > 100000) {
    return bad(std::string("window ") + key + " must be a positive integer");
  }
  return static_cast<int>(it->get<int64_t>());
}

}  // namespace

// There are two layers of base64: the outer one wraps the whole key file, and the file's second
// line is base64 again. The inner text must decode to 2 + 8 + 32 = 42 bytes.
Result<void> check_minisign_pubkey(std::string_view b64) {
  auto file = base64_decode(b64);
  if (!file.ok()) return bad("update public key is not base64: " + file.message());
  const std::string& text = *file;
  const size_t nl = text.find('\n');
  if (nl == std::string::npos || text.rfind("untrusted comment:", 0) != 0) {
    return bad("update public key lacks its comment line");
  }
  // Everything after the first line break is taken as the key. Line ends at its tail are cut
  // because the strict decoder refuses white space, so a further line of text would make the
  // decoding fail.
  std::string key_line = text.substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) {
    key_line.pop_back();
  }
  auto key = base64_decode(key_line);
  // Signature algorithm "Ed", 8-byte key id, 32-byte Ed25519 public key.
  if (!key.ok() || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return bad("update public key line is not a minisign Ed25519 key");
  }
  return ok_result();
}

Result<AppContext> generate_context_from(std::string_view app_json,
                                         std::string_view permissions_json) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // any lookup.
  const json app = json::parse(app_json, nullptr, /*allow_exceptions=*/false);
  if (app.is_discarded() || !app.is_object())
    return bad("the application data is not a JSON object");
  const json perms = json::parse(permissions_json, nullptr, false);
  if (perms.is_discarded()) return bad("the permission data is not JSON");

  AppContext ctx;
  auto name = text_at(app, "productName");
  if (!name.ok()) return name.error();
  ctx.product_name = *name;
  auto version = text_at(app, "version");
  if (!version.ok()) return version.error();
  ctx.version = *version;
  auto ident = text_at(app, "identifier");
  if (!ident.ok()) return ident.error();
  ctx.identifier = *ident;
  // Optional: when it is absent or not a text, dev_url stays empty and no error is raised.
  if (auto dev = app.find("devUrl"); dev != app.end() && dev->is_string()) {
    ctx.dev_url = dev->get<std::string>();
  }

  const auto windows = app.find("windows");
  if (windows == app.end() || !windows->is_array() || windows->size() != 1 ||
      !(*windows)[0].is_object()) {
    return bad("exactly one window must be declared");
  }
  const json& w = (*windows)[0];
  auto label = text_at(w, "label");
  if (!label.ok()) return label.error();
  auto title = text_at(w, "title");
  if (!title.ok()) return title.error();
  ctx.window.label = *label;
  ctx.window.title = *title;
  // Each key is paired with the field it fills, so all four sizes pass the same range check before
  // they are compared below.
  for (auto [key, out] :
       {std::pair{"width", &ctx.window.width}, std::pair{"height", &ctx.window.height},
        std::pair{"minWidth", &ctx.window.min_width},
        std::pair{"minHeight", &ctx.window.min_height}}) {
    auto v = positive_at(w, key);
    if (!v.ok()) return v.error();
    *out = *v;
  }
  if (ctx.window.min_width > ctx.window.width || ctx.window.min_height > ctx.window.height) {
    return bad("the window's minimum size exceeds its size");
  }
  ctx.window.resizable = w.value("resizable", true);

  const auto security = app.find("security");
  if (security == app.end() || !security->is_object() || !security->contains("csp") ||
      !(*security)["csp"].is_array()) {
    return bad("security.csp must be a list of directives");
  }
  // Builds the policy text in list order. For example, [["default-src", ["'self'"]], ["img-src",
  // ["'self'", "", "data:"]]] becomes "default-src 'self'; img-src 'self' data:". A directive
  // whose sources are all empty keeps its bare name.
  for (const auto& d : (*security)["csp"]) {
    if (!d.is_array() || d.size() != 2 || !d[0].is_string() || !d[1].is_array()) {
      return bad("a csp directive must be [name, [sources]]");
    }
    std::string directive = d[0].get<std::string>();
    for (const auto& s : d[1]) {
      if (!s.is_string()) return bad("a csp source must be text");
      const std::string src = s.get<std::string>();
      if (src.empty()) continue;  // an unset deployment origin
      // A semicolon inside a source would end the directive and begin another, and a line break
      // would split a header value.
      if (src.find_first_of(";\r\n") != std::string::npos) return bad("csp source " + src);
      directive += " " + src;
    }
    if (!ctx.csp.empty()) ctx.csp += "; ";
    ctx.csp += directive;
  }

  const auto plugins = app.find("plugins");
  if (plugins == app.end() || !plugins->is_object()) return bad("plugins missing");
  // The empty defaults let a missing level fall through to an empty scheme list, which the next
  // test reports.
  const json deep = plugins->value("deep-link", json::object());
  const json schemes = deep.value("desktop", json::object()).value("schemes", json::array());
  if (!schemes.is_array() || schemes.empty()) return bad("deep-link schemes missing");
  for (const auto& s : schemes) {
    if (!s.is_string()) return bad("a deep-link scheme must be text");
    ctx.deep_link_schemes.push_back(s.get<std::string>());
  }
  ctx.shell_open = plugins->value("shell", json::object()).value("open", false);
  const json updater = plugins->value("updater", json::object());
  const json endpoints = updater.value("endpoints", json::array());
  if (!endpoints.is_array() || endpoints.size() != 1 || !endpoints[0].is_string()) {
    return bad("the updater needs exactly one endpoint");
  }
  ctx.update_endpoint = endpoints[0].get<std::string>();
  // The placeholders are searched for as literal text and stay unexpanded in the stored endpoint.
  if (ctx.update_endpoint.find("{{target}}") == std::string::npos ||
      ctx.update_endpoint.find("{{arch}}") == std::string::npos) {
    return bad("the update endpoint must carry {{target}} and {{arch}}");
  }
  if (!updater.contains("pubkey") || !updater["pubkey"].is_string()) {
    return bad("the updater's public key is missing");
  }
  ctx.update_pubkey = updater["pubkey"].get<std::string>();
  // Checking the key here makes a malformed one fail while the context is built. The context keeps
  // the original base64 text, not the decoded key.
  if (auto k = check_minisign_pubkey(ctx.update_pubkey); !k.ok()) return k.error();

  std::vector<std::string> local{std::string(shell::kMainOrigin)};
  auto table = PermissionTable::from_json(perms, std::move(local));
  if (!table.ok()) return bad(table.message());
  ctx.permissions = std::move(*table);
  return ctx;
}

Result<AppContext> generate_context() {
  return generate_context_from(kAppConfigJson, kPermissionsJson);
}

}  // namespace tq::host
