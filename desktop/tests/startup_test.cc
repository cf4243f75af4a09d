/*
 * Drives the start-up path without a real window. A generated context goes through `assemble`,
 * which prepares the shell and returns its configuration, and `build` then consumes that
 * configuration. Only after this do the tests invoke commands and request pages as the front end
 * would. Deep links are followed from the command line or a second launch to the command that
 * takes them. The open-file limit is tested separately, on the process itself.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "agent_api.h"
#include "app_protocol.h"
#include "config_data.h"
#include "deep_link.h"
#include "oauth.h"
#include "test_util.h"
#include "tq/shell/headless.h"

namespace tq::host {
namespace {
using nlohmann::json;
using testing::TempDir;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The single-instance lock lives here, away from any running program.
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    // This has to happen before a test calls `assemble` or `build`, so that the lock is looked up
    // in the temporary folder.
    setenv("XDG_RUNTIME_DIR", runtime_.str().c_str(), 1);
  }
  void TearDown() override { setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1); }
  TempDir runtime_;
  // Kept as a copy, because a later `setenv` may invalidate the pointer that `getenv` returned.
  std::string old_runtime_;
};

TEST_F(Startup, AssemblesTheApplication) {
  auto ctx = generate_context_on_big_stack(kAppConfigJson, kPermissionsJson);
  ASSERT_TRUE(ctx.ok()) << ctx.message();
  shell::HeadlessShell sh({"tovrin", "tq://w/first", "tq://w/second"});
  auto cfg = assemble(sh, *ctx);
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  // The fields are read now because `build` takes the configuration by move.
  EXPECT_EQ(cfg->main_window.title, "Tovrin");
  EXPECT_EQ(cfg->main_window.width, 1200);
  EXPECT_EQ(cfg->main_window.min_height, 600);
  auto built = sh.build(std::move(*cfg));
  ASSERT_TRUE(built.ok()) << built.message();

  EXPECT_TRUE(sh.state<AppRegistry>());
  EXPECT_TRUE(sh.state<PendingDeepLink>());
  EXPECT_TRUE(sh.state<AgentApi>());
  EXPECT_TRUE(sh.state<OAuthListener>());

  // Only the first start-up link is delivered.
  auto link = sh.invoke("tq_take_pending_deep_link");
  ASSERT_TRUE(link && link->ok);
  EXPECT_EQ(link->value, json("tq://w/first"));

  // The tqapp scheme answers, built-ins included.
  auto runtime = sh.request("tqapp://any/__tq/runtime.js");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->status, 200);
  auto missing = sh.request("tqapp://any/");
  ASSERT_TRUE(missing);
  // A 404 is still an answer from the scheme's handler, which is why the response itself is
  // asserted first.
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not found");

  // The main origin is served from the assets, every route by the boot page.
  auto page = sh.request("tqshell://localhost/w/abc");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Host commands go through the dispatcher; unknown names are declined.
  auto unknown = sh.invoke("tq_nothing");
  ASSERT_TRUE(unknown);
  // This error comes from the command dispatcher. The plugin command below fails with a different
  // text, which tells the two refusals apart.
  EXPECT_EQ(unknown->error, "unknown command: tq_nothing");

  // A plugin command outside the table is refused by the capability check.
  auto refused = sh.invoke("plugin:window|set_size", {{"width", 10}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->error.find("not allowed"), std::string::npos) << refused->error;

  // The menu carries History.
  bool history = false;
  for (const auto& item : sh.menu()) history |= item.text == "History";
  EXPECT_TRUE(history);
}

TEST_F(Startup, SecondInstanceLinkReachesThePendingSlot) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.ok());
  shell::HeadlessShell sh({"tovrin"});
  auto cfg = assemble(sh, *ctx);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(sh.build(std::move(*cfg)).ok());
  // The slot starts out null as no link was on the command line, so the value read later can only
  // come from the second launch.
  auto none = sh.invoke("tq_take_pending_deep_link");
  ASSERT_TRUE(none && none->ok);
  EXPECT_TRUE(none->value.is_null());
  on_second_instance(sh, {"tovrin", "tq://w/from-second"}, "/");
  auto link = sh.invoke("tq_take_pending_deep_link");
  ASSERT_TRUE(link && link->ok);
  EXPECT_EQ(link->value, json("tq://w/from-second"));
}

}  // namespace
}  // namespace tq::host

namespace tq::host {
namespace {

TEST_F(Startup, DevelopmentBuildLoadsTheDevServerAndGrantsItsOrigin) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.ok());
  shell::HeadlessShell sh({"tovrin"});
  // The last argument switches the window to the dev server and adds that server's origin to the
  // capability check. The port is part of the origin: 5789 is granted and 5790 is not.
  auto cfg = assemble(sh, *ctx, {}, /*load_dev_url=*/true);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->main_window.url, "http://localhost:5789");
  EXPECT_TRUE(cfg->capability({"plugin:http|fetch", "main", "http://localhost:5789/w/1"}));
  EXPECT_FALSE(cfg->capability({"plugin:http|fetch", "main", "http://localhost:5790/"}));

  shell::HeadlessShell release({"tovrin"});
  // Assembled from the same context, this shell must still refuse the dev origin, so the grant
  // above may not leak into the shared table.
  auto rel = assemble(release, *ctx);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->main_window.url, "");
  EXPECT_FALSE(rel->capability({"plugin:http|fetch", "main", "http://localhost:5789/w/1"}));
  EXPECT_TRUE(rel->capability({"plugin:http|fetch", "main", "tqshell://localhost/"}));
}

TEST_F(Startup, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of at least 512, going up from the soft limit of 256 set below is a visible
  // change.
  if (before.rlim_max < 512)
    GTEST_FAIL() << "the hard limit on open files is too low to test: " << before.rlim_max;
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The return value is the soft limit now in force, confirmed by reading it back from the system.
  EXPECT_EQ(raise_open_file_limit(), static_cast<unsigned long long>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Already at the hard limit: nothing to change.
  EXPECT_EQ(raise_open_file_limit(), static_cast<unsigned long long>(before.rlim_max));
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tq::host
