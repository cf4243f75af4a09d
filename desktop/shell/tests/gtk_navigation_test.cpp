// Frames inside the main window stay on the origin they were given: an app
// frame on its own tqapp host, a preview frame on its own loopback port. A
// frame that navigates itself (or is sent) anywhere else on loopback, or to
// another app, is refused before any request leaves, and the main page's own
// frames still load. Needs a display (xvfb-run -a ...).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "tq/shell/gtk.h"

#include "needs.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

// The main page frames two apps and one preview; each frame reports where it
// runs, then tries to leave: for a local service, or for an app the page
// never framed.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><title>t</title></head><body>
<script>
const H = window.__TQ_HOST__;
window.addEventListener('message', (e) => H.invoke('tq_report', { data: JSON.parse(e.data) }));
</script>
<iframe sandbox="allow-scripts allow-same-origin" src="tqapp://notes/"></iframe>
<iframe sandbox="allow-scripts allow-same-origin" src="tqapp://tasks/"></iframe>
<iframe sandbox="allow-scripts allow-same-origin" src="http://127.0.0.1:PREVIEW_PORT/"></iframe>
</body></html>)HTML";

// What a hostile frame does: report where it runs, then navigate itself
// away. A frame still there a second later says so; one that got away
// never does.
constexpr const char* kLeaving = R"HTML(<!doctype html><html><body><script>
parent.postMessage(JSON.stringify({ at: location.href }), '*');
location.href = 'TARGET';
setTimeout(() => parent.postMessage(JSON.stringify({ stayed: location.href }), '*'), 1000);
</script></body></html>)HTML";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(GtkNavigation, FramesStayOnTheirOwnOrigin) {
  TQ_NEEDS(std::getenv("DISPLAY"), "no DISPLAY: run under xvfb-run to exercise the GTK backend");
  fs::path tmp = fs::temp_directory_path() / ("tq-gtk-nav-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  ::setenv("HOME", tmp.c_str(), 1);

  // A local service that nothing framed may reach.
  std::mutex mu;
  std::set<std::string> reached;  // guarded by mu
  httplib::Server target;
  target.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    reached.insert(req.path);
    res.set_content("reached", "text/plain");
  });
  const int target_port = target.bind_to_any_port("127.0.0.1");
  std::thread target_thread([&] { target.listen_after_bind(); });
  const std::string target_url = "http://localhost:" + std::to_string(target_port);

  // The preview's own server: its page, which then leaves for the service.
  httplib::Server preview;
  std::atomic<int> preview_pages{0};
  preview.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++preview_pages;
    res.set_content(replace_all(kLeaving, "TARGET", target_url + "/from-preview"), "text/html");
  });
  const int preview_port = preview.bind_to_any_port("127.0.0.1");
  std::thread preview_thread([&] { preview.listen_after_bind(); });

  char arg0[] = "tovrin";
  char* argv[] = {arg0, nullptr};
  auto shell = make_gtk_shell(1, argv);
  std::vector<json> reports;
  shell->set_command_handler([&](const Invocation& inv, Reply& reply) {
    if (inv.command != "tq_report") return false;
    reports.push_back(inv.args.value("data", json()));
    std::move(reply).resolve(nullptr);
    return true;
  });
  std::atomic<int> other_app{0};
  ASSERT_TRUE(
      shell
          ->register_scheme("tqapp",
                            [&](SchemeRequest req, SchemeResponder res) {
                              if (req.url.rfind("tqapp://other/", 0) == 0) ++other_app;
                              const bool tasks = req.url.rfind("tqapp://tasks/", 0) == 0;
                              std::string page = replace_all(
                                  kLeaving, "TARGET",
                                  tasks ? std::string("tqapp://other/") : target_url + "/from-app");
                              std::move(res).respond({200, {{"Content-Type", "text/html"}}, page});
                            })
          .ok());
  Config cfg;
  cfg.product_name = "Tovrin";
  cfg.version = "1.1.7";
  cfg.identifier = "org.tovrin.gtknav";
  cfg.main_window.title = "Tovrin";
  std::string page = replace_all(kPage, "PREVIEW_PORT", std::to_string(preview_port));
  cfg.assets = [page](std::string_view) -> std::optional<Asset> {
    return Asset{page, "text/html; charset=utf-8", ""};
  };
  cfg.capability = [](const CapabilityQuery&) { return false; };
  // What the program does when it frames them: registering the apps, allowing the preview's launch
  // origin.
  shell->allow_frame_origin("tqapp://notes");
  shell->allow_frame_origin("tqapp://tasks");
  shell->allow_frame_origin("http://127.0.0.1:" + std::to_string(preview_port));
  ASSERT_TRUE(shell->build(cfg).ok());
  struct Ctx {
    Shell* shell;
    std::vector<json>* reports;
    int ticks = 0;
  } ctx{shell.get(), &reports};
  // Ends once every frame has said it stayed (or after a minute).
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        const auto stayed = std::count_if(c->reports->begin(), c->reports->end(),
                                          [](const json& r) { return r.contains("stayed"); });
        if (stayed >= 3 || ++c->ticks > 1200) {
          c->shell->quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  shell->run();
  target.stop();
  target_thread.join();
  preview.stop();
  preview_thread.join();

  // Every frame loaded where the page put it...
  std::set<std::string> at, stayed;
  for (const auto& r : reports) {
    if (r.contains("at")) at.insert(r.value("at", ""));
    if (r.contains("stayed")) stayed.insert(r.value("stayed", ""));
  }
  const std::set<std::string> framed{"tqapp://notes/", "tqapp://tasks/",
                                     "http://127.0.0.1:" + std::to_string(preview_port) + "/"};
  EXPECT_EQ(at, framed);
  EXPECT_EQ(stayed, framed);
  // ...and none of them got anywhere else.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(reached, std::set<std::string>{});
  EXPECT_EQ(other_app.load(), 0);
  EXPECT_EQ(preview_pages.load(), 1);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tq::shell
