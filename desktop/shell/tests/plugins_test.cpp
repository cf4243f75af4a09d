// Opener, reveal, folder dialog and deep-link start URLs. A fake xdg-open on
// PATH records what it was asked to open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

// Calls the opener, reveal and dialog commands through shell.invoke() and checks both the answers
// and what a fake xdg-open was given. OpenerTest makes a folder for the test, puts the fake first
// on PATH before building the shell, and undoes both in TearDown(). The fake is a separate
// process, so tests that expect a launch use wait_log(), which counts the END line written after
// the arguments of a run. The deep-link tests stand apart: they give the shell its command line in
// the constructor and ask the plugin for the start URLs.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tq-open-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A log left from an earlier run would already hold END lines and make wait_log() return too
    // early.
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    log = dir / "log";
    // Each argument on its own line, so a space or a quote inside one stays
    // visible as part of that argument.
    std::ofstream(dir / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log.string()
        << "'\nprintf 'END\\n' >> '" << log.string() << "'\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    shell.add_plugin(plugins::opener());
    shell.add_plugin(plugins::reveal());
    shell.add_plugin(plugins::dialog());
    Config cfg;
    // Grants whatever is asked, so the errors these tests compare come from the commands
    // themselves and not from a missing capability.
    cfg.capability = [](const CapabilityQuery&) { return true; };
    ASSERT_TRUE(shell.build(cfg).ok());
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  // Waits for the fake to have run `n` times.
  std::string wait_log(int n) {
    // Gives up after 200 x 10 ms, about 2 seconds, and then returns what there is, so the
    // comparison in the test shows the incomplete log.
    for (int i = 0; i < 200; ++i) {
      std::string text = read_file(log);
      int ends = 0;
      // The step of 4 is the length of "END\n", so the search resumes behind the match:
      // "a\nEND\nb\nEND\n" counts 2.
      for (size_t p = 0; (p = text.find("END\n", p)) != std::string::npos; p += 4) ++ends;
      if (ends >= n) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(log);
  }
  fs::path dir, log;
  std::string old_path;
  // Members are destroyed after TearDown(), so the shell still exists while PATH is restored and
  // the folder is deleted.
  HeadlessShell shell;
};

TEST_F(OpenerTest, OpensWebAndMailLinksAsOneArgument) {
  // Quotes, a semicolon and a command substitution: a command line put together for sh would split
  // or run parts of this URL. `${IFS}` supplies a space without the URL containing one.
  const std::string tricky =
      "https://tovrin.example/desktop-auth?port=1&state=a'b\"c;$(touch${IFS}x)";
  auto r = shell.invoke("plugin:opener|open_url", {{"url", tricky}});
  ASSERT_TRUE(r && r->ok) << r->error;
  wait_log(1);  // one at a time, so the log keeps their order
  auto m = shell.invoke("plugin:opener|open_url", {{"url", "mailto:someone@tovrin.example"}});
  ASSERT_TRUE(m && m->ok) << m->error;
  EXPECT_EQ(wait_log(2), tricky + "\nEND\nmailto:someone@tovrin.example\nEND\n");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(OpenerTest, RefusesOtherSchemesAndBadInput) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"file url",
       {{"url", "file:///etc/passwd"}},
       "plugin:opener|open_url: only http, https and mailto URLs can be opened: "
       "file:///etc/passwd"},
      {"custom scheme",
       {{"url", "tq://w/abc"}},
       "plugin:opener|open_url: only http, https and mailto URLs can be opened: tq://w/abc"},
      {"option-like",
       {{"url", "--help"}},
       "plugin:opener|open_url: only http, https and mailto URLs can be opened: --help"},
      {"control character",
       {{"url", "https://a.example/\n"}},
       "plugin:opener|open_url: bad url: https://a.example/\n"},
      {"missing", json::object(),
       "plugin:opener|open_url: missing or invalid argument `url` (expected a string)"},
  };
  // The option-like row would reach xdg-open as a flag if it were passed on. The control-character
  // row has an allowed scheme and so gets a different message from the rows above it.
  for (const auto& c : cases) {
    auto r = shell.invoke("plugin:opener|open_url", c.args);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
  }
  // An absence cannot be polled for, so this gives a wrongly started fake 50 ms to create the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(OpenerTest, RevealOpensTheFolderOfAFile) {
  // The space in the folder name would show up as two log lines if the path were split into
  // arguments.
  fs::create_directories(dir / "ws" / "sub dir");
  std::ofstream(dir / "ws" / "sub dir" / "f.txt") << "x";
  ASSERT_TRUE(
      shell.invoke("plugin:opener|reveal", {{"path", (dir / "ws" / "sub dir" / "f.txt").string()}})
          ->ok);
  // Waits for the first run to finish, since two fakes appending at once could swap or mix their
  // lines.
  wait_log(1);
  ASSERT_TRUE(shell.invoke("plugin:opener|reveal", {{"path", (dir / "ws").string()}})->ok);
  EXPECT_EQ(wait_log(2),
            (dir / "ws" / "sub dir").string() + "\nEND\n" + (dir / "ws").string() + "\nEND\n");
  auto missing = shell.invoke("plugin:opener|reveal", {{"path", (dir / "nope").string()}});
  EXPECT_EQ(missing->error,
            "plugin:opener|reveal: " + (dir / "nope").string() + ": No such file or directory");
  // `ws` does exist under the test folder, but a relative path would depend on the current folder
  // of the process and is refused.
  auto relative = shell.invoke("plugin:opener|reveal", {{"path", "ws"}});
  EXPECT_EQ(relative->error, "plugin:opener|reveal: path must be absolute: ws");
}

TEST_F(OpenerTest, FolderDialogAnswersTheChoiceOrNull) {
  json seen;
  // Stands in for the real dialog and keeps the arguments, to show that the plugin hands them on
  // under the same names.
  shell.folder_dialog = [&](const json& args) -> std::optional<std::string> {
    seen = args;
    return "/home/someone/Tovrin";
  };
  auto chosen = shell.invoke("plugin:dialog|open_folder",
                             {{"title", "Sync folder"}, {"defaultPath", "/home"}});
  ASSERT_TRUE(chosen && chosen->ok);
  EXPECT_EQ(chosen->value, "/home/someone/Tovrin");
  EXPECT_EQ(seen["title"], "Sync folder");
  EXPECT_EQ(seen["defaultPath"], "/home");
  // An empty choice is a success with a null value, which lets the caller tell a cancelled dialog
  // from a failed one.
  shell.folder_dialog = [](const json&) { return std::optional<std::string>(); };
  auto cancelled = shell.invoke("plugin:dialog|open_folder");
  ASSERT_TRUE(cancelled && cancelled->ok);
  EXPECT_TRUE(cancelled->value.is_null());
  // A missing title is accepted, as the call above shows, but one of the wrong type is an error.
  auto bad = shell.invoke("plugin:dialog|open_folder", {{"title", 3}});
  EXPECT_EQ(bad->error, "plugin:dialog|open_folder: invalid argument `title` (expected a string)");
}

TEST(DeepLinks, StartUrlsAreTheSchemeArgumentsInOrder) {
  HeadlessShell shell(
      {"tovrin", "--automation", "tq://w/abc", "https://x.example/", "TQ://w/def?v=1", "tq"});
  shell.add_plugin(plugins::deep_links({"tq"}));
  ASSERT_TRUE(shell.build(Config{}).ok());
  auto urls = plugins::deep_link_start_urls(shell);
  ASSERT_TRUE(urls.ok());
  EXPECT_EQ(*urls, (std::vector<std::string>{"tq://w/abc", "tq://w/def?v=1"}));
}

TEST(DeepLinks, WithoutThePluginTheQueryFails) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(Config{}).ok());
  // An error, not an empty list, so that a missing plugin does not look like a launch without
  // links.
  EXPECT_FALSE(plugins::deep_link_start_urls(shell).ok());
}

}  // namespace
}  // namespace tq::shell
