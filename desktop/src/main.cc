// The program's entry point: the host around the configuration compiled in.
#include <sys/stat.h>

#include <iostream>

#include "config_data.h"
#include "startup.h"
#include "tq/shell/gtk.h"

namespace tq::host {
namespace {

// Exit status 101 when the configuration cannot be built, 1 when the
// application fails to build or run.
int run_program(int argc, char** argv, std::string_view app_json,
                std::string_view permissions_json) {
  raise_open_file_limit();
  // What this program and WebKit's processes (spawned from it, with its mask)
  // create holds decrypted workspace files, keys and tokens: owner only from
  // the first byte. A download's file otherwise stood 0644 until the shell's
  // chmod caught up with the webview having made it.
  ::umask(077);
  // The configuration comes first: the plugins are made from it. A broken
  // configuration ends the program before anything else starts.
  auto ctx = generate_context_on_big_stack(app_json, permissions_json);
  if (!ctx.ok()) {
    std::cerr << "tovrin: creating the application configuration failed: " << ctx.message() << "\n";
    return 101;
  }
  auto shell = shell::make_gtk_shell(argc, argv);
  if (!shell) {
    std::cerr << "tovrin: running the application failed: no window system\n";
    return 1;
  }
#ifdef TOVRIN_LOAD_DEV_URL
  constexpr bool kLoadDevUrl = true;
#else
  constexpr bool kLoadDevUrl = false;
#endif
  auto cfg = assemble(*shell, *ctx, {}, kLoadDevUrl);
  if (!cfg.ok()) {
    std::cerr << "tovrin: running the application failed: " << cfg.message() << "\n";
    return 1;
  }
  if (auto built = shell->build(std::move(*cfg)); !built.ok()) {
    std::cerr << "tovrin: running the application failed: " << built.message() << "\n";
    return 1;
  }
  return shell->run();
}

}  // namespace
}  // namespace tq::host

int main(int argc, char** argv) {
  return tq::host::run_program(argc, argv, tq::host::kAppConfigJson, tq::host::kPermissionsJson);
}
