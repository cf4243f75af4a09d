/*
 * Connects the embedded asset table to the host: one function wraps serve as a resolver for the
 * main origin, the other unpacks the built-in scripts on first use.
 */
#include <tq/assets/assets.h>

#include "host_assets.h"

namespace tq::host {

shell::AssetResolver main_asset_resolver(std::string csp) {
  // The resolver owns its copy of the policy, so it can outlive the caller's string.
  return [csp = std::move(csp)](std::string_view path) -> std::optional<shell::Asset> {
    auto served = tq::assets::serve(path, csp);
    if (!served) return std::nullopt;
    return shell::Asset{std::move(served->body), std::move(served->mime), std::move(served->csp)};
  };
}

const BuiltinScripts& builtin_scripts() {
  // Decompressed once; the views stay valid for the life of the program.
  static const std::string runtime = tq::assets::builtin_script("/__tq/runtime.js").value_or("");
  static const std::string yjs = tq::assets::builtin_script("/__tq/yjs.js").value_or("");
  static const std::string awareness =
      tq::assets::builtin_script("/__tq/y-protocols-awareness.js").value_or("");
  // A script missing from the table becomes an empty string here.
  static const BuiltinScripts scripts{runtime, yjs, awareness};
  return scripts;
}

}  // namespace tq::host
