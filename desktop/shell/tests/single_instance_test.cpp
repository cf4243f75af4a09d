// Single instance between two real processes: a lock file and a Unix socket
// in a temporary runtime folder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "single_instance_lock.h"
#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"

// Tests the single-instance lock and the hand-over of a command line with real child processes.
// The first tests use SingleInstance directly: become_primary() holds the lock and receives
// messages, hand_over() sends one, and run_probe() plays the later process. The last two go
// through the plugin, which finds the test's folder through XDG_RUNTIME_DIR, so that variable is
// set before the shell or child starts. Children are given `environ`, and so see what setenv()
// changed.
extern char** environ;

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

int run_probe(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<char*> argv;
  std::string probe = TQ_INSTANCE_PROBE;
  argv.push_back(probe.data());
  // posix_spawn() wants non-const pointers, so the arguments are copied. The copy is not resized
  // after the pointers are taken, which would leave them dangling.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Changes the folder in the child alone; the working folder of the test process stays as it is.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  if (posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 covers both a failed start and death by a signal. Real exit codes lie in 0..255, so the two
  // cannot be confused.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a Unix socket path has room for about 100 bytes.
    static int n = 0;
    dir = fs::temp_directory_path() /
          ("tq-si-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Mode 0700, which the XDG base directory specification asks of a runtime folder.
    fs::permissions(dir, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverArgvAndCwdAndExitsZero) {
  // These three are declared before `primary` and so destroyed after it, which keeps them alive
  // for a late callback.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> got;
  auto primary = SingleInstance::become_primary(dir, "org.tovrin.test", [&](nlohmann::json m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  });
  ASSERT_TRUE(primary.ok()) << primary.message();
  auto cwd = (dir / "cwd").string();
  fs::create_directories(cwd);
  EXPECT_EQ(run_probe({dir.string(), "tq://w/abc"}, cwd), 0);
  std::unique_lock lock(mu);
  // The predicate is tested before waiting, so a message that arrived while run_probe() was still
  // running is not missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  // Entry 0 is the probe's own path, so the arguments given to run_probe() start at 1.
  EXPECT_EQ(got[0]["argv"][1], dir.string());
  EXPECT_EQ(got[0]["argv"][2], "tq://w/abc");
  EXPECT_EQ(got[0]["cwd"], cwd);
}

TEST_F(SingleInstanceTest, LockIsFreedWhenThePrimaryGoesAway) {
  {
    auto primary = SingleInstance::become_primary(dir, "org.tovrin.test", nullptr);
    ASSERT_TRUE(primary.ok());
    // The lock must also keep out a second attempt from the process that already holds it.
    auto second = SingleInstance::become_primary(dir, "org.tovrin.test", nullptr);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.code(), ErrorCode::kAlreadyExists);
  }
  // No primary left (a stale socket file may remain): the probe takes over.
  EXPECT_EQ(run_probe({dir.string()}, dir.string()), 3);
}

TEST_F(SingleInstanceTest, HandOverWithoutAListenerFails) {
  auto r = SingleInstance::hand_over(dir, "org.tovrin.test", nlohmann::json::object(),
                                     std::chrono::milliseconds(100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), ErrorCode::kUnavailable);
}

TEST_F(SingleInstanceTest, PluginDeliversToCallbackAndAnnouncesADeepLinkFirst) {
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  HeadlessShell shell;
  std::vector<std::string> order;
  std::vector<std::string> second_argv;
  shell.add_plugin(
      plugins::single_instance([&](Shell&, std::vector<std::string> argv, std::string) {
        order.push_back("second-instance");
        second_argv = argv;
      }));
  shell.add_plugin(plugins::deep_links({"tq"}));
  Config cfg;
  cfg.identifier = "org.tovrin.test";
  // Subscribes in the setup hook, so the listener is there before the hand-over below.
  shell.set_setup([&](Shell& s) -> Result<void> {
    plugins::on_open_url(s, [&](const json& urls) { order.push_back("open-url " + urls.dump()); });
    return {};
  });
  ASSERT_TRUE(shell.build(cfg).ok());
  // "tovrin <link>", the usual launch by a link: exactly two entries.
  ASSERT_TRUE(SingleInstance::hand_over(dir, "org.tovrin.test",
                                        {{"argv", {"tovrin", "TQ://w/abc"}}, {"cwd", "/"}},
                                        std::chrono::seconds(2))
                  .ok());
  ASSERT_TRUE(shell.run_until([&] { return order.size() >= 2; }));
  EXPECT_EQ(order[0], R"(open-url ["tq://w/abc"])");
  EXPECT_EQ(order[1], "second-instance");
  EXPECT_EQ(second_argv, (std::vector<std::string>{"tovrin", "TQ://w/abc"}));

  // Three entries: no announcement, only the callback.
  order.clear();
  // The probe's path, the folder and the link make three entries, so this does not have the form
  // of a launch by a link.
  EXPECT_EQ(run_probe({dir.string(), "tq://w/x"}, "/"), 0);
  ASSERT_TRUE(shell.run_until([&] { return !order.empty(); }));
  // Runs what is still queued, so that a late announcement would show up in `order`.
  shell.run_pending();
  EXPECT_EQ(order, (std::vector<std::string>{"second-instance"}));
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, RestartRunsTheReplacedProgramWithTheSameArgumentsAndFreesTheLock) {
  fs::path out = dir / "restart.txt";
  ::setenv("TQ_PROBE_OUT", out.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // A private copy, which the probe replaces by rename before it restarts,
  // as an installed update does.
  ::setenv("TQ_PROBE_REPLACE", "1", 1);
  fs::copy_file(TQ_RESTART_PROBE, dir / "tovrin");
  std::vector<char*> argv;
  // The space in "one arg" would reveal a restart that joins the arguments and splits them again.
  std::string probe = (dir / "tovrin").string(), a = "one arg", b = "tq://w/x";
  argv = {probe.data(), a.data(), b.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  // exec keeps the process id, so waiting for the first image yields the exit code of the
  // restarted one.
  waitpid(pid, &status, 0);
  ::unsetenv("TQ_PROBE_OUT");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("TQ_PROBE_REPLACE");
  // Checked after the variables are unset, so a failure here does not leave them to later tests.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);  // the re-executed image ran and took the lock
  // On Linux, /proc/self/exe of a replaced file reads as its path plus " (deleted)", so the exe=
  // line tells which file is running.
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The same arguments, and the new file, not the deleted old one.
  EXPECT_EQ(text, probe + "\none arg\ntq://w/x\nexe=" + probe + "\n");
}

}  // namespace
}  // namespace tq::shell
