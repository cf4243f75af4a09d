/*
 * Checks who may run which command and which URLs the fetch plugin may reach, from the bare
 * wildcard matcher up to a running headless shell. The table tests query a `PermissionTable`
 * directly with a command, a window label and a page URL. The last test feeds the same
 * configuration into a shell, where a fetch has to pass the capability callback before the plugin
 * compares its URL with the scope patterns. Its final part uses a real loopback server to show
 * that an accepted URL does produce traffic.
 */
#include "permissions.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "config.h"
#include "config_data.h"
#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"

namespace tq::host {
namespace {

TEST(Glob, MatchTable) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"*", "", true},
      {"*", "anything", true},
      {"m*", "main", true},
      {"*n", "main", true},
      {"m*n", "mn", true},
      {"m*x", "main", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "", false},
      {"m??n", "main", true},
      {"m?n", "main", false},
      {"**", "x", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

class PermissionTableTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against an empty table.
  void SetUp() override {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx.ok()) << ctx.message();
    table_ = ctx->permissions;
  }
  PermissionTable table_;
};

TEST_F(PermissionTableTest, MainWindowLocalPagesOnly) {
  struct Case {
    std::string command, window, url;
    bool allowed;
  };
  const std::string local = "tqshell://localhost/w/abc";
  const Case cases[] = {
      {"plugin:http|fetch", "main", local, true},
      {"plugin:path|home_dir", "main", local, true},
      {"plugin:opener|open_url", "main", local, true},
      {"plugin:opener|reveal", "main", local, true},
      {"plugin:dialog|open_folder", "main", local, true},
      {"plugin:updater|check", "main", local, true},
      {"plugin:updater|download_and_install", "main", local, true},
      {"plugin:resources|close", "main", local, true},
      {"plugin:process|restart", "main", local, true},
      {"plugin:window|start_dragging", "main", local, true},
      {"plugin:window|toggle_maximize", "main", local, true},
      {"tq_fs_read", "main", local, true},
      {"tq_oauth_await", "main", local, true},
      // Not in the table: refused even for the main window.
      {"plugin:window|set_size", "main", local, false},
      {"plugin:window|set_position", "main", local, false},
      {"plugin:fs|read_file", "main", local, false},
      {"plugin:http|fetch ", "main", local, false},
      {"PLUGIN:http|fetch", "main", local, false},
      // Other windows and remote pages get nothing.
      {"plugin:http|fetch", "docs", local, false},
      {"tq_fs_read", "docs", local, false},
      {"plugin:http|fetch", "main", "https://evil.example/", false},
      {"plugin:http|fetch", "main", "tqapp://notes/", false},
      {"plugin:http|fetch", "main", "tqshell://localhost.evil/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_.allows(c.command, c.window, c.url), c.allowed)
        << c.command << " / " << c.window << " / " << c.url;
  }
}

TEST_F(PermissionTableTest, HoldsTheHundredAndSevenPluginCommands) {
  size_t plugin = 0;
  // `rfind` with position 0 can only match at the start of the name, so this is a prefix test
  // whose result adds 0 or 1.
  for (const auto& c : table_.allowed()) plugin += c.rfind("plugin:", 0) == 0;
  // The exact count makes every command added to or dropped from the configuration show up here,
  // so the number has to change along with it.
  EXPECT_EQ(plugin, 107u);
}

TEST(PermissionData, DenyWinsAndMalformedTablesAreRejected) {
  const auto parse = [](const char* text) {
    return PermissionTable::from_json(nlohmann::json::parse(text), {"tqshell://localhost"});
  };
  // "plugin:a|c" stands in both lists and must come out refused, while "plugin:a|b" shows that the
  // rest of the allow list still works.
  auto t = parse(R"({"capability":{"windows":["main"],"allow":["plugin:a|b","plugin:a|c"],
                    "deny":["plugin:a|c"]},"httpScope":{"allow":[]}})");
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_TRUE(t->allows("plugin:a|b", "main", "tqshell://localhost/"));
  EXPECT_FALSE(t->allows("plugin:a|c", "main", "tqshell://localhost/"));
  // Each text is valid JSON, so it is the shape that gets refused: an array at the top, no
  // capability, empty lists, a number as a command, a name without the plugin prefix, and no
  // httpScope.
  const char* bad[] = {
      R"([])",
      R"({"httpScope":{"allow":[]}})",
      R"({"capability":{"windows":[],"allow":[]},"httpScope":{"allow":[]}})",
      R"({"capability":{"windows":["main"],"allow":[1]},"httpScope":{"allow":[]}})",
      R"({"capability":{"windows":["main"],"allow":["tq_fs_read"]},"httpScope":{"allow":[]}})",
      R"({"capability":{"windows":["main"],"allow":[]}})",
  };
  for (const char* b : bad) EXPECT_FALSE(parse(b).ok()) << b;
}

// The scope patterns of the configuration, applied by the shell's fetch
// plugin: refused URLs fail before any traffic.
TEST(HttpScope, ConfiguredPatternsRefuseForeignHosts) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.ok());
  shell::HeadlessShell sh;
  sh.add_plugin(shell::plugins::http(
      shell::HttpScope{ctx->permissions.http_allow(), ctx->permissions.http_deny()}));
  shell::Config cfg;
  cfg.product_name = "Tovrin";
  cfg.identifier = "org.tovrin.test";
  cfg.main_window.title = "Tovrin";
  auto table = ctx->permissions;
  // The lambda holds its own copy of the table, so the check does not depend on how long `ctx`
  // lives.
  cfg.capability = [table](const shell::CapabilityQuery& q) {
    return table.allows(q.command, q.window_label, q.url);
  };
  ASSERT_TRUE(sh.build(std::move(cfg)).ok());
  const char* refused[] = {
      "https://other.example/api",         "http://other.example/",
      "http://localhost:1@other.example/", "ftp://localhost/x",
      "https://localhost.other.example/",
  };
  for (const char* url : refused) {
    auto r = sh.invoke("plugin:http|fetch", {{"url", url}});
    ASSERT_TRUE(r.has_value()) << url;
    EXPECT_FALSE(r->ok) << url;
    // The message is checked because a refusal by the capability callback would also leave `ok`
    // false. This text proves that the command was let through and the scope stopped the URL.
    EXPECT_NE(r->error.find("not allowed by the http scope"), std::string::npos)
        << url << ": " << r->error;
  }
  // Loopback on any port, by name or address, is let through.
  httplib::Server local;
  local.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  // Binding on this thread makes the port known before the URLs are built. `listen_after_bind`
  // then blocks until `stop`, so it needs a thread of its own.
  const int port = local.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { local.listen_after_bind(); });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/ping";
    auto r = sh.invoke("plugin:http|fetch", {{"url", url}});
    ASSERT_TRUE(r.has_value()) << url;
    EXPECT_TRUE(r->ok) << url << ": " << r->error;
    if (r->ok) EXPECT_EQ(r->value["status"], 200) << url;
  }
  // `stop` makes the listening call return. Joining first would wait forever.
  local.stop();
  serve.join();
}

}  // namespace
}  // namespace tq::host
