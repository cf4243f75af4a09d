// A program for the web storage test: one run of the GTK shell over the data
// folder in XDG_DATA_HOME. With TQ_PROBE_WRITE the page stores that text in
// localStorage and closes the main window at once, which ends the program;
// without it the page reports what localStorage holds, written to
// TQ_PROBE_OUT as JSON.
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tq/shell/gtk.h"

using namespace tq::shell;

int main(int argc, char** argv) {
  const char* write = std::getenv("TQ_PROBE_WRITE");
  const char* out = std::getenv("TQ_PROBE_OUT");
  if (!out) return 1;
  auto shell = make_gtk_shell(argc, argv);
  // The writing page closes its window straight after the write, as a person closing it would end
  // the program.
  std::string script =
      write ? "localStorage.setItem('probe', " + json(write).dump() + "); window.close();"
            : "window.__TQ_HOST__.invoke('tq_done', { value: localStorage.getItem('probe') });";
  std::string page = "<!doctype html><html><head><title>t</title></head><body><script>" + script +
                     "</script></body></html>";
  bool done = false;
  shell->set_command_handler([&](const Invocation& inv, Reply& reply) {
    if (inv.command != "tq_done") return false;
    std::ofstream(out) << inv.args.value("value", json()).dump();
    done = true;
    std::move(reply).resolve(nullptr);
    shell->quit();
    return true;
  });
  Config cfg;
  cfg.product_name = "Tovrin";
  cfg.identifier = "org.tovrin.storage-test";
  cfg.main_window.title = "t";
  cfg.assets = [page](std::string_view) -> std::optional<Asset> {
    return Asset{page, "text/html; charset=utf-8", ""};
  };
  if (!shell->build(cfg).ok()) return 2;
  // A page that never reports must not hang the test.
  g_timeout_add_seconds(
      30,
      [](gpointer s) -> gboolean {
        static_cast<Shell*>(s)->quit();
        return G_SOURCE_REMOVE;
      },
      shell.get());
  shell->run();
  return write || done ? 0 : 3;
}
