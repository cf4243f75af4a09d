// A headless shell with the host's states and dispatcher, without plugins.
#pragma once

#include <gtest/gtest.h>

#include "agent_api.h"
#include "app_protocol.h"
#include "app_storage.h"
#include "deep_link.h"
#include "dispatcher.h"
#include "menu.h"
#include "oauth.h"
#include "tq/shell/headless.h"

namespace tq::host::testing {

// Runs host commands and menu events against a HeadlessShell instead of a real window. SetUp()
// builds a shell with default options before the test body; a test that needs other options, other
// arguments or fresh state calls build() again, which replaces shell_ and destroys the one before
// it.
class HostShell : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }
  void build(DispatchOptions options, std::vector<std::string> argv = {"tovrin"}) {
    shell_ = std::make_unique<shell::HeadlessShell>(std::move(argv));
    shell_->manage(std::make_shared<AppRegistry>());
    shell_->manage(std::make_shared<PendingDeepLink>());
    shell_->manage(std::make_shared<AgentApi>());
    shell_->manage(std::make_shared<OAuthListener>());
    // Removing nothing creates nothing: the folder is never made by these tests.
    shell_->manage(std::make_shared<AppStorage>(std::filesystem::temp_directory_path() /
                                                "tq-host-tests-app-storage-unused"));
    shell_->set_command_handler(make_command_handler(*shell_, options));
    shell_->set_menu(build_menu, on_menu_event);
    shell::Config cfg;
    cfg.product_name = "Tovrin";
    cfg.identifier = "org.tovrin.test";
    cfg.main_window.title = "Tovrin";
    // ASSERT_TRUE returns from build() alone. A failure during SetUp() keeps the test body from
    // running, but after a direct call the test goes on.
    ASSERT_TRUE(shell_->build(std::move(cfg)).ok());
  }
  shell::HeadlessShell::CallResult call(const std::string& cmd,
                                        nlohmann::json args = nlohmann::json::object()) {
    auto r = shell_->invoke(cmd, std::move(args));
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. A missing answer
    // fails the test and yields an empty CallResult.
    EXPECT_TRUE(r.has_value()) << cmd << ": no answer";
    return r.value_or(shell::HeadlessShell::CallResult{});
  }
  std::unique_ptr<shell::HeadlessShell> shell_;
};

}  // namespace tq::host::testing
