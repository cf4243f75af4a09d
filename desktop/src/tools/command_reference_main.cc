// Writes the reference of the host commands and of the main window's
// permission table, both generated from the tables the program runs on.
#include <iostream>

#include "commands.h"
#include "config.h"

int main() {
  std::cout << tq::host::command_reference_markdown();
  auto ctx = tq::host::generate_context();
  if (!ctx.ok()) {
    std::cerr << ctx.message() << "\n";
    return 1;
  }
  std::cout << "\n# Plugin commands the main window may call\n\n"
               "Every plugin command not listed here is refused.\n\n";
  for (const auto& c : ctx->permissions.allowed()) {
    if (c.rfind("plugin:", 0) == 0) std::cout << "- `" << c << "`\n";
  }
  std::cout << "\n# HTTP scope\n\n";
  for (const auto& p : ctx->permissions.http_allow()) std::cout << "- allow `" << p << "`\n";
  for (const auto& p : ctx->permissions.http_deny()) std::cout << "- deny `" << p << "`\n";
  return 0;
}
