// A small GTK suite: the real webview, the real bridge. Runs only with a
// display (xvfb-run -a ...).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <glib.h>

#include <httplib.h>

#include <thread>

#include "tq/shell/gtk.h"
#include "tq/shell/plugins.h"

#include "needs.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

// Each check ends in a tq_report call under its own name, seven in all: frame, event, echo,
// unknown, refused, binary and globals. The ping listener is registered before the echo call,
// because the echo report is what triggers the event. The second download waits 300 ms so that the
// two equal names are asked for in order. The binary check parks five bytes, posts them by token
// and reads the reply's URL twice; the second read must give 404.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><title>t</title></head><body>
<script>
const H = window.__TQ_HOST__;
const report = (what, data) => H.invoke('tq_report', { what, data });
window.addEventListener('message', (e) => report('frame', JSON.parse(e.data)));
H.listen('tq://ping', (p) => report('event', p));
H.invoke('tq_echo', { s: 'a\u2028b"<\/script>' }).then((v) => report('echo', v));
H.invoke('tq_nope').catch((e) => report('unknown', e));
H.invoke('plugin:window|set_size', {}).catch((e) => report('refused', e));
function download(name, text) {
  const a = document.createElement('a');
  a.download = name;
  a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  document.body.appendChild(a);
  a.click();
}
download('tovrin-recovery-key.txt', 'first');
setTimeout(() => download('tovrin-recovery-key.txt', 'second'), 300);
(async () => {
  const up = await fetch('/__tq/http/body', { method: 'POST', body: new Uint8Array([0, 1, 2, 255, 10]) });
  const token = await up.text();
  const r = await H.invoke('plugin:http|fetch', { url: ECHO_URL, method: 'POST', bodyToken: token, responseBody: 'url' });
  const bytes = new Uint8Array(await (await fetch(r.bodyUrl)).arrayBuffer());
  const again = (await fetch(r.bodyUrl)).status;
  report('binary', { status: r.status, bytes: Array.from(bytes), again, b64: 'bodyB64' in r });
})().catch((e) => report('binary', String(e)));
report('globals', { hostFrozen: Object.isFrozen(H), handlerInPage: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tqbridge) });
</script>
<iframe sandbox="allow-scripts allow-same-origin" src="tqapp://notes/index.html"></iframe>
</body></html>)HTML";

// Probes from inside the app frame: its own globals, the parent's bridge object, the parent's
// document and the upload path. The outcome travels by postMessage as a JSON string, which the
// main page parses and reports as "frame". If the event dispatched on the parent's document were
// accepted, a report named "forged" would appear.
constexpr const char* kFrame = R"HTML(<!doctype html><html><body><script>
let parentHost = 'readable';
try { void parent.__TQ_HOST__.invoke; } catch (e) { parentHost = 'blocked'; }
let parentDoc = 'readable';
try { parent.document.dispatchEvent(new CustomEvent('tq-host-invoke', { detail: '{"id":999,"cmd":"tq_report","args":{"what":"forged"}}' })); } catch (e) { parentDoc = 'blocked'; }
fetch('tqshell://localhost/__tq/http/body', { method: 'POST', body: 'x' })
  .then((r) => r.status, (e) => 'error')
  .then((upload) => parent.postMessage(JSON.stringify({
  upload,
  host: typeof window.__TQ_HOST__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tqbridge),
  parentHost, parentDoc, origin: location.origin,
}), '*'));
</script></body></html>)HTML";

TEST(GtkShell, BridgeSchemesAndDownloadsInARealWebview) {
  TQ_NEEDS(std::getenv("DISPLAY"), "no DISPLAY: run under xvfb-run to exercise the GTK backend");
  fs::path tmp = fs::temp_directory_path() / ("tq-gtk-" + std::to_string(::getpid()));
  // A leftover folder from an earlier process with the same id would change the numbered download
  // names.
  fs::remove_all(tmp);
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  ::setenv("HOME", tmp.c_str(), 1);

  char arg0[] = "tovrin";
  char* argv[] = {arg0, nullptr};
  auto shell = make_gtk_shell(1, argv);
  // Keyed by the report's name, so a repeated report replaces the earlier one instead of counting
  // twice.
  std::map<std::string, json> reports;
  std::string frame_url;
  bool emitted = false;
  bool done_reports = false;
  fs::create_directories(tmp / "Downloads");
  // Takes the plain name in advance, so the first download has to become "(1)" and the second
  // "(2)".
  std::ofstream(tmp / "Downloads" / "tovrin-recovery-key.txt") << "existing";
  shell->set_command_handler([&](const Invocation& inv, Reply& reply) {
    if (inv.command == "tq_echo") {
      std::move(reply).resolve(inv.args);
      return true;
    }
    if (inv.command == "tq_report") {
      reports[inv.args.value("what", "")] = inv.args.value("data", json());
      std::move(reply).resolve(nullptr);
      // Emitted from within the echo report, when the page's listener call has already been made;
      // the flag keeps it to a single event.
      if (reports.count("echo") && !emitted) {
        emitted = true;
        shell->emit("tq://ping", {{"n", 1}});
      }
      if (reports.size() >= 7) done_reports = true;
      return true;
    }
    // Declining the command is what leads to the "unknown command" rejection checked below.
    return false;
  });
  ASSERT_TRUE(
      shell
          ->register_scheme(
              "tqapp",
              [&](SchemeRequest req, SchemeResponder res) {
                frame_url = req.url;
                std::move(res).respond(
                    {200,
                     {{"Content-Type", "text/html"},
                      {"Content-Security-Policy",
                       "default-src 'self'; script-src 'unsafe-inline'; connect-src tqshell:"}},
                     kFrame});
              })
          .ok());
  Config cfg;
  cfg.product_name = "Tovrin";
  cfg.version = "1.1.7";
  cfg.identifier = "org.tovrin.gtktest";
  cfg.main_window.title = "Tovrin";
  cfg.main_window.min_width = 800;
  cfg.main_window.min_height = 600;
  httplib::Server echo;
  echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  // Binding comes before the thread starts, since the page text needs the port number.
  int port = echo.bind_to_any_port("127.0.0.1");
  std::thread echo_thread([&] { echo.listen_after_bind(); });
  std::string page = kPage;
  // The placeholder stands bare in the script, so the replacement brings its own quotes to form a
  // string literal; 8 is the length of "ECHO_URL".
  page.replace(page.find("ECHO_URL"), 8, "'http://127.0.0.1:" + std::to_string(port) + "/echo'");
  shell->add_plugin(plugins::http({{"http://127.0.0.1:*/*"}, {}}));
  cfg.assets = [page](std::string_view) -> std::optional<Asset> {
    return Asset{page, "text/html; charset=utf-8", ""};
  };
  // Only the HTTP fetch is granted, so the page's set_size call must be refused.
  cfg.capability = [](const CapabilityQuery& q) { return q.command == "plugin:http|fetch"; };
  // The program registers an app before it frames it, which lets frames load its host.
  shell->allow_frame_origin("tqapp://notes");
  ASSERT_TRUE(shell->build(cfg).ok());
  // Ends when every report is in and both downloads have landed.
  struct Ctx {
    // Plain pointers to the test's locals, which stay alive because run() returns before they go
    // out of scope.
    Shell* shell;
    bool* done;
    fs::path dir;
    int ticks = 0;
  } ctx{shell.get(), &done_reports, tmp / "Downloads"};
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        // The destination exists (empty, 0600) before the webview writes into it.
        auto holds = [](const fs::path& p, const char* text) {
          std::ifstream in(p);
          return std::string(std::istreambuf_iterator<char>(in), {}) == text;
        };
        bool files = holds(c->dir / "tovrin-recovery-key (1).txt", "first") &&
                     holds(c->dir / "tovrin-recovery-key (2).txt", "second");
        // At 50 ms a tick, the limit of 600 is about 30 seconds. On timeout the loop still quits,
        // and the checks below show what was missing.
        if ((*c->done && files) || ++c->ticks > 600) {
          c->shell->quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  shell->run();
  // Stopping makes listen_after_bind return, without which the join would wait forever.
  echo.stop();
  echo_thread.join();

  // U+2028, a quote and a closing script tag must come back unchanged, as they could break a reply
  // that is pasted into script text unescaped.
  EXPECT_EQ(reports["echo"], (json{{"s", "a\u2028b\"</script>"}}));
  EXPECT_EQ(reports["unknown"], "unknown command: tq_nope");
  EXPECT_EQ(reports["refused"], "command plugin:window|set_size not allowed on window main");
  EXPECT_EQ(reports["event"], (json{{"n", 1}}));
  EXPECT_EQ(reports["globals"]["hostFrozen"], true);
  EXPECT_EQ(reports["globals"]["handlerInPage"], "undefined");
  const json& frame = reports["frame"];
  EXPECT_EQ(frame["host"], "undefined");
  EXPECT_EQ(frame["handler"], "undefined");
  EXPECT_EQ(frame["parentHost"], "blocked");
  EXPECT_EQ(frame["parentDoc"], "blocked");
  EXPECT_EQ(frame["origin"], "tqapp://notes");
  // Uses count because operator[] would insert the key.
  EXPECT_FALSE(reports.count("forged"));
  // Bodies skip base64 through the main origin; an app frame may not park one.
  EXPECT_EQ(reports["binary"],
            (json{{"status", 200}, {"bytes", {0, 1, 2, 255, 10}}, {"again", 404}, {"b64", false}}));
  // Holds for an error status as well as for the string "error" from a failed fetch.
  EXPECT_NE(frame["upload"], 200);
  EXPECT_EQ(frame_url, "tqapp://notes/index.html");

  // Downloads land in ~/Downloads and never overwrite a file.
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(tmp / "Downloads" / "tovrin-recovery-key.txt"), "existing");
  EXPECT_EQ(read(tmp / "Downloads" / "tovrin-recovery-key (1).txt"), "first");
  EXPECT_EQ(read(tmp / "Downloads" / "tovrin-recovery-key (2).txt"), "second");
  // Only their owner may read what the program downloads.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // A missing file gives 0, which fails the comparison with 0600.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  EXPECT_EQ(mode(tmp / "Downloads" / "tovrin-recovery-key (1).txt"), 0600u);
  EXPECT_EQ(mode(tmp / "Downloads" / "tovrin-recovery-key (2).txt"), 0600u);

  // The data folder is named after cfg.identifier and must be open to its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data" / "org.tovrin.gtktest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tq::shell
