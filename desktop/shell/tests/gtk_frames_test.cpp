// What an app frame inside the main window may reach of the device: no
// camera or microphone (even where the frame element would allow them), and
// its downloads land where the program's do.
// Needs a display (xvfb-run -a ...).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <glib.h>

#include "tq/shell/gtk.h"

#include "needs.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "5d41402abc4b2a76b9719d911017c592";

constexpr const char* kPage = R"HTML(<!doctype html><html><head><title>t</title></head><body>
<script>
const H = window.__TQ_HOST__;
window.addEventListener('message', (e) => H.invoke('tq_report', { what: 'frame', data: JSON.parse(e.data) }));
</script>
<iframe sandbox="allow-scripts allow-same-origin allow-downloads" allow="camera; microphone" src="tqapp://FRAME_HOST/"></iframe>
</body></html>)HTML";

constexpr const char* kFrame = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = { origin: location.origin };
  const md = navigator.mediaDevices;
  if (!md || !md.getUserMedia) out.media = 'unavailable';
  else {
    try {
      const stream = await md.getUserMedia({ audio: true, video: true });
      stream.getTracks().forEach((t) => t.stop());
      out.media = 'granted';
    } catch (e) {
      out.media = e.name;
    }
  }
  const a = document.createElement('a');
  a.download = 'from-frame.txt';
  a.href = URL.createObjectURL(new Blob(['frame bytes'], { type: 'text/plain' }));
  document.body.appendChild(a);
  a.click();
  parent.postMessage(JSON.stringify(out), '*');
})();
</script></body></html>)HTML";

TEST(GtkFrames, AppFramesGetNoCameraAndDownloadIntoDownloads) {
  TQ_NEEDS(std::getenv("DISPLAY"), "no DISPLAY: run under xvfb-run to exercise the GTK backend");
  fs::path tmp = fs::temp_directory_path() / ("tq-gtk-frames-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  ::setenv("HOME", tmp.c_str(), 1);
  // Devices to ask for: without any, the request fails before permission is asked.
  ::setenv("TQ_SHELL_MOCK_CAPTURE", "1", 1);

  char arg0[] = "tovrin";
  char* argv[] = {arg0, nullptr};
  auto shell = make_gtk_shell(1, argv);
  json frame;
  shell->set_command_handler([&](const Invocation& inv, Reply& reply) {
    if (inv.command != "tq_report") return false;
    frame = inv.args.value("data", json());
    std::move(reply).resolve(nullptr);
    return true;
  });
  ASSERT_TRUE(shell
                  ->register_scheme("tqapp",
                                    [&](SchemeRequest, SchemeResponder res) {
                                      std::move(res).respond(
                                          {200,
                                           {{"Content-Type", "text/html"},
                                            {"Content-Security-Policy",
                                             "default-src 'self'; script-src 'unsafe-inline'"}},
                                           kFrame});
                                    })
                  .ok());
  Config cfg;
  cfg.product_name = "Tovrin";
  cfg.version = "1.1.7";
  cfg.identifier = "org.tovrin.gtkframes";
  cfg.main_window.title = "Tovrin";
  std::string page = kPage;
  page.replace(page.find("FRAME_HOST"), 10, kHost);
  cfg.assets = [page](std::string_view) -> std::optional<Asset> {
    return Asset{page, "text/html; charset=utf-8", ""};
  };
  cfg.capability = [](const CapabilityQuery&) { return false; };
  // The program registers an app before it frames it, which lets frames load its host.
  shell->allow_frame_origin(std::string("tqapp://") + kHost);
  ASSERT_TRUE(shell->build(cfg).ok());
  struct Ctx {
    Shell* shell;
    json* frame;
    fs::path file;
    int ticks = 0;
  } ctx{shell.get(), &frame, tmp / "Downloads" / "from-frame.txt"};
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        // The shell makes the file (0600) before the download writes into
        // it, so its being there is not yet the download's end.
        std::error_code ec;
        bool written = fs::file_size(c->file, ec) == std::string_view("frame bytes").size();
        if ((!c->frame->is_null() && written) || ++c->ticks > 600) {
          c->shell->quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  shell->run();

  EXPECT_EQ(frame["origin"], std::string("tqapp://") + kHost);
  EXPECT_NE(frame["media"], "granted");
  EXPECT_EQ(frame["media"], "NotAllowedError");
  std::ifstream in(tmp / "Downloads" / "from-frame.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "frame bytes");
  ::unsetenv("TQ_SHELL_MOCK_CAPTURE");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tq::shell
