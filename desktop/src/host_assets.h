// What the host serves from the program's embedded web build: the main
// window's pages and the tqapp scheme's built-in scripts.
#pragma once

#include <string>

#include "app_protocol.h"
#include "tq/shell/shell.h"

namespace tq::host {

// Answers the main origin's paths; HTML pages get `csp` with the hash
// sources of the embedded scripts added.
shell::AssetResolver main_asset_resolver(std::string csp);

// The three built-in scripts; the texts live for the life of the program.
const BuiltinScripts& builtin_scripts();

}  // namespace tq::host
