// Where the URLs a page asks to open go: docs pages of the main origin to the
// docs window (no bridge), web and mail links to the system browser through
// the opener plugin, everything else nowhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;
using Target = Shell::OpenTarget;

TEST(OpenTarget, ClassifiesByOriginAndPath) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(Config{}).ok());
  struct Case {
    const char* url;
    Target want;
  } cases[] = {
      {"tqshell://localhost/docs", Target::kDocsWindow},
      {"tqshell://localhost/docs/", Target::kDocsWindow},
      {"tqshell://localhost/docs/apps", Target::kDocsWindow},
      {"tqshell://localhost/docs/building-apps/index.html#manifest", Target::kDocsWindow},
      {"tqshell://localhost/llms.txt", Target::kDocsWindow},
      {"tqshell://localhost/llms.txt?v=2", Target::kDocsWindow},
      {"TQSHELL://LOCALHOST/docs/apps", Target::kDocsWindow},
      // The rest of the main origin is the client itself, not a docs page.
      {"tqshell://localhost/", Target::kNothing},
      {"tqshell://localhost/w/abc/docs", Target::kNothing},
      {"tqshell://localhost/docsx", Target::kNothing},
      {"tqshell://localhost/llms.txt/x", Target::kNothing},
      {"tqshell://localhost/docs/../w/abc", Target::kNothing},
      {"tqshell://localhost/docs/%2E%2e/w/abc", Target::kNothing},
      {"tqshell://localhost/docs/./apps", Target::kNothing},
      // Docs paths of another origin are not ours to show.
      {"tqshell://other/docs/apps", Target::kNothing},
      {"tqapp://notes/docs/apps", Target::kNothing},
      {"https://tovrin.example/docs/apps", Target::kSystemBrowser},
      {"http://localhost:8787/docs", Target::kSystemBrowser},
      {"mailto:someone@tovrin.example", Target::kSystemBrowser},
      {"file:///etc/passwd", Target::kNothing},
      {"javascript:alert(1)", Target::kNothing},
      {"tq://w/abc", Target::kNothing},
      {"about:blank", Target::kNothing},
      {"", Target::kNothing},
  };
  // A plain prefix match on /docs/ would fail this table: `/docs/../w/abc` starts with it but
  // resolves to the client path /w/abc, and the `%2E%2e` row hides the same step in percent
  // escapes. Even `/docs/./apps`, which resolves to a docs page, gives kNothing, so dot segments
  // are refused, not resolved.
  for (const auto& c : cases) EXPECT_EQ(shell.classify_open(c.url), c.want) << c.url;
}

TEST(OpenTarget, ADevelopmentUrlMovesTheDocsOrigin) {
  HeadlessShell shell;
  Config cfg;
  cfg.main_window.url = "http://localhost:5789/";
  ASSERT_TRUE(shell.build(cfg).ok());
  EXPECT_EQ(shell.classify_open("http://localhost:5789/docs/apps"), Target::kDocsWindow);
  // The development origin replaces the default one and is not added beside it, so a docs path
  // that opened the docs window under Config{} now opens nothing.
  EXPECT_EQ(shell.classify_open("tqshell://localhost/docs/apps"), Target::kNothing);
  EXPECT_TRUE(shell.main_window_keeps("http://localhost:5789/w/abc"));
  EXPECT_FALSE(shell.main_window_keeps("tqshell://localhost/"));
}

TEST(OpenTarget, FramesLoadOnlyTheOriginsThePageFramed) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(Config{}).ok());
  // Origins can be added after build(). The second one below carries a trailing slash and still
  // matches deeper paths such as /assets/app.js.
  shell.allow_frame_origin("tqapp://notes");
  shell.allow_frame_origin("http://127.0.0.1:41000/");
  // Neither a page origin outside app hosts and loopback nor a malformed one joins.
  shell.allow_frame_origin("https://tracker.example");
  shell.allow_frame_origin("not a url");
  struct Case {
    const char* url;
    bool load;
  } cases[] = {
      {"tqapp://notes/", true},
      {"tqapp://notes/page.html?x=1#y", true},
      {"TQAPP://NOTES/", true},
      {"tqapp://other/", false},
      {"tqapp://notes.evil/", false},
      {"http://127.0.0.1:41000/", true},
      {"http://127.0.0.1:41000/assets/app.js", true},
      {"http://127.0.0.1:41001/", false},
      {"http://localhost:41000/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:41000/", false},
      {"http://[::1]:41000/", false},
      {"http://user@127.0.0.1:8787/api", false},
      {"https://tracker.example/", false},
      {"tqshell://localhost/w/abc", true},
      {"about:blank", true},
  };
  // The whole origin has to match, not a text prefix: `notes.evil` begins with `notes`, and port
  // 41001, host localhost or scheme https each differ from an added origin in one part. The main
  // origin and about:blank load without being added.
  for (const auto& c : cases) EXPECT_EQ(shell.main_window_may_load(c.url), c.load) << c.url;
  // A static function cannot see what this shell allowed, so it answers by kind of URL: app hosts
  // and loopback are guarded, framed or not. tracker.example is unguarded here although
  // main_window_may_load() refuses it above.
  EXPECT_TRUE(Shell::is_guarded_frame_url("http://localhost:9/"));
  EXPECT_TRUE(Shell::is_guarded_frame_url("tqapp://x/"));
  EXPECT_FALSE(Shell::is_guarded_frame_url("https://tracker.example/"));
  EXPECT_FALSE(Shell::is_guarded_frame_url("tqshell://localhost/"));
}

TEST(OpenTarget, MainWindowKeepsItsOriginOnly) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(Config{}).ok());
  struct Case {
    const char* url;
    bool keep;
  } cases[] = {
      {"tqshell://localhost/", true}, {"tqshell://localhost/w/abc?file=x", true},
      {"about:blank", true},          {"https://tovrin.example/", false},
      {"tqshell://evil/", false},     {"tqapp://notes/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell.main_window_keeps(c.url), c.keep) << c.url;
}

TEST(OpenTarget, DocsWindowIsMadeOnceWithoutBridgeThenReused) {
  HeadlessShell shell;
  Config cfg;
  cfg.product_name = "Tovrin";
  ASSERT_TRUE(shell.build(cfg).ok());
  ASSERT_TRUE(shell.open_docs_window("tqshell://localhost/docs/apps").ok());
  auto docs = shell.window(kDocsLabel);
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->url, "tqshell://localhost/docs/apps");
  // The title is derived from product_name: "Tovrin" gives "Tovrin Docs".
  EXPECT_EQ(docs->config.title, "Tovrin Docs");
  ASSERT_TRUE(shell.open_docs_window("tqshell://localhost/llms.txt").ok());
  // Two opens leave one docs label, so the second call navigated the existing window. The
  // comparison depends on order, and the labels are expected alphabetically.
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"docs", "main"}));
  EXPECT_EQ(shell.window(kDocsLabel)->url, "tqshell://localhost/llms.txt");
  // Only the main window has a bridge: a command from the docs window, even
  // one naming the main origin, is never answered.
  auto id = shell.call("tq_anything", json::object(), std::string(kDocsLabel),
                       "tqshell://localhost/docs/apps");
  // Drains the queued work first; otherwise a missing result could just mean that the call had not
  // been handled yet.
  shell.run_pending();
  EXPECT_FALSE(shell.result(id));
  // Anything else is refused before a window exists for it.
  EXPECT_FALSE(shell.open_docs_window("tqshell://localhost/w/abc").ok());
  // A refused open must also leave the page already showing in the docs window as it was.
  EXPECT_EQ(shell.window(kDocsLabel)->url, "tqshell://localhost/llms.txt");
}

TEST(OpenTarget, ExternalLinksNeedTheOpenerPlugin) {
  HeadlessShell bare;
  ASSERT_TRUE(bare.build(Config{}).ok());
  EXPECT_FALSE(bare.open_external("https://tovrin.example/").ok());

  // The process id keeps parallel runs apart. Clearing the folder matters as well: a log left by
  // an earlier run would end the wait below at once.
  fs::path dir = fs::temp_directory_path() / ("tq-open-target-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::path log = dir / "log";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it can be run.
  std::ofstream(dir / "bin" / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  // Copied into a string because setenv() may invalidate the pointer that getenv() returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);

  HeadlessShell shell;
  shell.add_plugin(plugins::opener());
  ASSERT_TRUE(shell.build(Config{}).ok());
  // The opener's own checks hold here too.
  EXPECT_FALSE(shell.open_external("file:///etc/passwd").ok());
  // The scheme is allowed here; the newline alone gets the URL refused.
  EXPECT_FALSE(shell.open_external("https://a.example/\n").ok());
  ASSERT_TRUE(shell.open_external("https://tovrin.example/pricing").ok());
  std::string text;
  // The script runs in its own process and may write after open_external() has returned. A missing
  // log reads as empty text, so the loop polls for up to 200 x 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "https://tovrin.example/pricing\n");
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tq::shell
