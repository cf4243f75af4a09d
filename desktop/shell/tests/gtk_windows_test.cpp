// New windows and links in the real webview: window.open of a docs page
// gives a window of its own without the bridge; web links, opened or
// clicked, go to the system browser (a fake xdg-open on PATH) and leave the
// main window where it is. Runs only with a display (xvfb-run -a ...).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "tq/shell/gtk.h"
#include "tq/shell/plugins.h"

#include "needs.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

// Each click on the page runs the next step: window.open needs a user
// gesture, so the test clicks for real.
constexpr const char* kMainPage = R"HTML(<!doctype html><html><head><title>Tovrin</title></head>
<body style="margin:0"><a id="web" href="https://tovrin.example/pricing">pricing</a>
<div style="position:fixed;inset:0"></div>
<script>
const H = window.__TQ_HOST__;
const steps = [
  () => window.open('file:///etc/hostname', 'tq-file', 'noopener,noreferrer'),
  () => window.open('https://tovrin.example/blog', 'tq-web', 'noopener,noreferrer'),
  () => document.getElementById('web').click(),
  () => window.open('/docs/apps/', 'tq-docs', 'noopener,noreferrer'),
];
let next = 0;
document.addEventListener('click', (e) => {
  if (e.target.id === 'web' || next >= steps.length) return;
  const i = next++;
  steps[i]();
  setTimeout(() => H.invoke('tq_report', { what: 'step', data: { i, at: location.href } }), 300);
});
H.invoke('tq_report', { what: 'ready', data: {} });
</script></body></html>)HTML";

constexpr const char* kDocsPage =
    R"HTML(<!doctype html><html><head><title>Apps · Tovrin Docs</title></head>
<body><h1>Apps</h1><a id="web" href="https://tovrin.example/from-docs">site</a>
<script>
// Were the bridge here, its isolated half would take this event.
document.dispatchEvent(new CustomEvent('tq-host-invoke',
  { detail: JSON.stringify({ id: 7, cmd: 'tq_report', args: { what: 'forged', data: {} } }) }));
const seen = {
  host: typeof window.__TQ_HOST__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tqbridge),
  heading: document.querySelector('h1').textContent,
  path: location.pathname,
};
fetch('/probe/' + encodeURIComponent(JSON.stringify(seen))).finally(() => document.getElementById('web').click());
</script></body></html>)HTML";

GtkWidget* toplevel_titled(const char* title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string(t) == title && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(GtkWindows, DocsOpenInTheirOwnWindowAndTheWebInTheBrowser) {
  TQ_NEEDS(std::getenv("DISPLAY"), "no DISPLAY: run under xvfb-run to exercise the GTK backend");
  TQ_NEEDS(std::system("command -v xdotool >/dev/null 2>&1") == 0,
           "xdotool is needed to click the page");
  fs::path tmp = fs::temp_directory_path() / ("tq-gtk-windows-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "bin");
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  ::setenv("HOME", tmp.c_str(), 1);
  const fs::path log = tmp / "opened";
  std::ofstream(tmp / "bin" / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);

  char arg0[] = "tovrin";
  char* argv[] = {arg0, nullptr};
  auto shell = make_gtk_shell(1, argv);
  shell->add_plugin(plugins::opener());
  std::vector<json> steps;
  bool ready = false, forged = false;
  shell->set_command_handler([&](const Invocation& inv, Reply& reply) {
    if (inv.command != "tq_report") return false;
    const std::string what = inv.args.value("what", "");
    if (what == "ready") ready = true;
    if (what == "step") steps.push_back(inv.args["data"]);
    if (what == "forged") forged = true;
    std::move(reply).resolve(nullptr);
    return true;
  });
  std::vector<std::string> asked;
  json probe;
  Config cfg;
  cfg.product_name = "Tovrin";
  cfg.version = "1.1.7";
  cfg.identifier = "org.tovrin.gtkwindows";
  cfg.main_window.title = "Tovrin";
  cfg.main_window.width = 800;
  cfg.main_window.height = 600;
  cfg.assets = [&](std::string_view path) -> std::optional<Asset> {
    asked.emplace_back(path);
    if (path == "/") return Asset{kMainPage, "text/html; charset=utf-8", ""};
    if (path == "/docs/apps/") return Asset{kDocsPage, "text/html; charset=utf-8", ""};
    if (path.rfind("/probe/", 0) == 0) {
      gchar* text = g_uri_unescape_string(std::string(path.substr(7)).c_str(), nullptr);
      probe = json::parse(text ? text : "", nullptr, false);
      g_free(text);
      return Asset{"", "text/plain", ""};
    }
    return std::nullopt;
  };
  ASSERT_TRUE(shell->build(cfg).ok());

  struct Ctx {
    Shell* shell;
    bool* ready;
    std::vector<json>* steps;
    json* probe;
    fs::path log;
    size_t clicked = 0;
    int since_click = 0;
    int ticks = 0;
  } ctx{shell.get(), &ready, &steps, &probe, log};
  g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        if (++c->ticks > 300) {
          c->shell->quit();
          return G_SOURCE_REMOVE;
        }
        // One click per step, each once the page has reported the one before.
        if (*c->ready && c->clicked < 4 && c->steps->size() == c->clicked) {
          if (GtkWidget* main = toplevel_titled("Tovrin")) {
            // Real input (XTEST): synthetic GDK events do not reach the page.
            const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(main));
            const std::string id = std::to_string(xid);
            const std::string cmd =
                "xdotool windowraise " + id + " mousemove --window " + id + " 400 300 click 1";
            if (std::system(cmd.c_str()) == 0) {
              ++c->clicked;
              c->since_click = 0;
            }
          }
        } else if (c->steps->size() < c->clicked && ++c->since_click > 30) {
          // Another test's window may have taken that click: try again.
          --c->clicked;
        }
        if (c->steps->size() == 4 && c->probe->is_object() && read_lines(c->log).size() >= 3) {
          c->shell->quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  shell->run();
  const auto labels = shell->window_labels();
  GtkWidget* docs_window = toplevel_titled("Apps · Tovrin Docs");
  ::setenv("PATH", old_path.c_str(), 1);

  // Every step ran on the main page, still at its own address: neither the
  // opened nor the clicked web link took the main window away.
  ASSERT_EQ(steps.size(), 4u);
  for (const auto& s : steps) EXPECT_EQ(s["at"], "tqshell://localhost/") << s.dump();

  // The docs page has a window of its own, served from the same assets, with
  // no bridge and no way to forge a call.
  EXPECT_EQ(labels, (std::vector<std::string>{"docs", "main"}));
  EXPECT_EQ(probe["host"], "undefined") << probe.dump();
  EXPECT_EQ(probe["handler"], "undefined");
  EXPECT_EQ(probe["heading"], "Apps");
  EXPECT_EQ(probe["path"], "/docs/apps/");
  EXPECT_FALSE(forged);
  EXPECT_NE(docs_window, nullptr);  // named after its page

  // Web links reached the system browser in order, from both windows; the
  // file URL reached nothing.
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{"https://tovrin.example/blog",
                                                       "https://tovrin.example/pricing",
                                                       "https://tovrin.example/from-docs"}));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tq::shell
