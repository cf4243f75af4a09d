// Used when the build has no embedded web client: the window shows one small
// page and the tqapp built-in scripts are empty.
#include "host_assets.h"

namespace tq::host {

shell::AssetResolver main_asset_resolver(std::string csp) {
  return [csp = std::move(csp)](std::string_view) -> std::optional<shell::Asset> {
    return shell::Asset{
        "<!doctype html><meta charset=utf-8><title>Tovrin</title>"
        "<p>This build carries no web client.</p>",
        "text/html; charset=utf-8", csp};
  };
}

const BuiltinScripts& builtin_scripts() {
  static const BuiltinScripts scripts{"", "", ""};
  return scripts;
}

}  // namespace tq::host
