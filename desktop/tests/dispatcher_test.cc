#include "dispatcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app_stub.h"
#include "base64.h"
#include "commands.h"
#include "host_fixture.h"
#include "test_util.h"

namespace tq::host {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HostShell;
using testing::TempDir;
using testing::write_file;

class Dispatcher : public HostShell {
 protected:
  void SetUp() override {
    HostShell::SetUp();
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  TempDir home_;
  TempDir ws_;
  std::string old_home_;
};

TEST_F(Dispatcher, EveryCommandNameIsTakenAndOthersAreUnknown) {
  write_file(ws_.path() / "a.txt", "text");
  const std::string b = ws_.str();
  struct Case {
    std::string name;
    json args;
    bool ok;
    std::string error;  // when !ok: exact text
  };
  const Case cases[] = {
      {"tq_fs_list", {{"base", b}}, true, ""},
      {"tq_fs_read", {{"base", b}, {"path", "a.txt"}}, true, ""},
      {"tq_fs_read_bytes", {{"base", b}, {"path", "a.txt"}}, true, ""},
      {"tq_fs_write", {{"base", b}, {"path", "b.txt"}, {"content", "x"}}, true, ""},
      {"tq_fs_write_bytes", {{"base", b}, {"path", "c.bin"}, {"contentB64", "AAE="}}, true, ""},
      {"tq_fs_delete", {{"base", b}, {"path", "b.txt"}}, true, ""},
      {"tq_register_app",
       {{"host", "h"}, {"dir", b}, {"app", "h"}, {"version", "1.0.0"}},
       true,
       ""},
      {"tq_app_storage_remove", {{"host", "h"}}, true, ""},
      {"tq_app_storage_remove", {{"host", "../x"}}, false, "bad app host"},
      {"tq_app_stub_create",
       {{"label", "l"},
        {"url", "tq://w/1"},
        {"workspaceId", "1"},
        {"appName", "a"},
        {"icons", json::array()}},
       false,
       "app launchers are macOS-only"},
      {"tq_app_stub_remove", {{"path", "/nowhere.app"}}, true, ""},
      {"tq_app_stub_list", json::object(), true, ""},
      {"tq_take_pending_deep_link", json::object(), true, ""},
      {"tq_oauth_listen", json::object(), true, ""},
      {"tq_oauth_cancel", json::object(), true, ""},
      {"tq_oauth_await", json::object(), false, "no sign-in in progress"},
      {"tq_agent_enable", json::object(), true, ""},
      {"tq_agent_disable", json::object(), true, ""},
      {"tq_agent_status", json::object(), true, ""},
      {"tq_agent_respond", {{"id", 1}, {"ok", true}}, true, ""},
      {"tq_allow_frame", {{"origin", "http://localhost:4100"}}, true, ""},
      {"TQ_FS_LIST", {{"base", b}}, false, "unknown command: TQ_FS_LIST"},
      {"tq_fs_listx", {{"base", b}}, false, "unknown command: tq_fs_listx"},
      {"tq_fs_lis", {{"base", b}}, false, "unknown command: tq_fs_lis"},
      {"tq_agent", json::object(), false, "unknown command: tq_agent"},
      {"", json::object(), false, "unknown command: "},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    if (!c.ok) EXPECT_EQ(r.error, c.error) << c.name;
  }
  // The cases above reach every command of the table.
  for (const auto& cmd : kCommands) {
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) {
      return c.name == cmd.name;
    })) << cmd.name;
  }
}

TEST_F(Dispatcher, FramesGetOnlyTheOriginsThePageRegisteredOrNamed) {
  const std::string refusal =
      "tq_allow_frame: origin must be http://localhost:<port> or http://127.0.0.1:<port>";
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://localhost:4100", true},
      {"http://127.0.0.1:65535", true},
      {"http://localhost:4100/", false},
      {"http://localhost:4100/x", false},
      {"http://localhost", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:04100", false},
      {"https://localhost:4100", false},
      {"http://[::1]:4100", false},
      {"http://evil.example:4100", false},
      {"http://localhost:4100@evil", false},
      {"tqapp://notes", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = call("tq_allow_frame", {{"origin", c.origin}});
    EXPECT_EQ(r.ok, c.ok) << c.origin << ": " << r.error;
    if (!c.ok) EXPECT_EQ(r.error, refusal) << c.origin;
  }
  EXPECT_TRUE(shell_->main_window_may_load("http://localhost:4100/index.html"));
  EXPECT_TRUE(shell_->main_window_may_load("http://127.0.0.1:65535/"));
  EXPECT_FALSE(shell_->main_window_may_load("http://localhost:4101/"));

  // Registering an app lets frames load its host, and no other app's.
  EXPECT_FALSE(shell_->main_window_may_load("tqapp://notes/"));
  ASSERT_TRUE(call("tq_register_app",
                   {{"host", "notes"}, {"dir", ws_.str()}, {"app", "notes"}, {"version", "1.0.0"}})
                  .ok);
  EXPECT_TRUE(shell_->main_window_may_load("tqapp://notes/index.html"));
  EXPECT_FALSE(shell_->main_window_may_load("tqapp://tasks/"));
}

TEST_F(Dispatcher, ArgumentErrorsComeBeforeAnyEffect) {
  struct Case {
    std::string name;
    json args;
    std::string key;
  };
  const std::string b = (ws_.path() / "created").string();
  const Case cases[] = {
      {"tq_fs_write", {{"base", b}, {"path", "a.txt"}}, "content"},
      {"tq_fs_write", {{"base", b}, {"path", "a.txt"}, {"content", 5}}, "content"},
      {"tq_fs_write", {{"base", b}, {"path", 1}, {"content", "x"}}, "path"},
      {"tq_fs_write_bytes",
       {{"base", b}, {"path", "a.bin"}, {"contentB64", nullptr}},
       "contentB64"},
      {"tq_fs_write_bytes", {{"base", b}, {"path", "a.bin"}, {"content", "AAE="}}, "contentB64"},
      {"tq_fs_delete", {{"path", "a"}}, "base"},
      {"tq_fs_list", {{"base", json::array({b})}}, "base"},
      {"tq_register_app", {{"dir", b}, {"app", "x"}, {"version", "1"}}, "host"},
      {"tq_register_app",
       {{"host", "x"}, {"dir", b}, {"app", "x"}, {"version", "1"}, {"csp", 3}},
       "csp"},
      {"tq_app_stub_create",
       {{"label", "l"},
        {"url", "u"},
        {"workspaceId", "w"},
        {"appName", "a"},
        {"icons", json::array({{{"size", -1}, {"data", ""}}})}},
       "icons"},
      {"tq_app_stub_create",
       {{"label", "l"},
        {"url", "u"},
        {"workspaceId", "w"},
        {"appName", "a"},
        {"icons", json::array({{{"size", 4294967296}, {"data", ""}}})}},
       "icons"},
      {"tq_app_stub_create",
       {{"label", "l"},
        {"url", "u"},
        {"workspaceId", "w"},
        {"appName", "a"},
        {"icons", json::array({{{"size", 1.5}, {"data", ""}}})}},
       "icons"},
      {"tq_app_stub_create",
       {{"label", "l"}, {"url", "u"}, {"workspaceId", "w"}, {"icons", json::array()}},
       "appName"},
      {"tq_app_stub_remove", json::object(), "path"},
      {"tq_agent_respond", {{"id", -1}, {"ok", true}}, "id"},
      {"tq_agent_respond", {{"id", 1}}, "ok"},
      {"tq_agent_respond", {{"id", 1}, {"ok", true}, {"error", 4}}, "error"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.rfind("command " + c.name + ": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("key " + c.key), std::string::npos) << c.name << ": " << r.error;
  }
  EXPECT_FALSE(fs::exists(b));
  // The failed registrations registered nothing.
  auto reg = shell_->state<AppRegistry>();
  EXPECT_FALSE(reg->with_app("x", [](const RegisteredApp* a) { return a != nullptr; }));
}

TEST_F(Dispatcher, IconListAcceptsBothForms) {
  auto r =
      call("tq_app_stub_create",
           {{"label", "l"},
            {"url", "u"},
            {"workspaceId", "w"},
            {"appName", "a"},
            {"icons",
             json::array({{{"data", "x"}, {"size", 16}, {"extra", 1}}, json::array({32, "y"})})}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "app launchers are macOS-only");
}

TEST_F(Dispatcher, OptionalArgumentsMayBeNullOrAbsent) {
  write_file(ws_.path() / "_tqApps/a/code/1/index.html", "<head></head>");
  for (json csp : {json(nullptr), json("default-src 'none'")}) {
    json args = {{"host", "a"}, {"dir", ws_.str()}, {"app", "a"}, {"version", "1"}, {"csp", csp}};
    auto r = call("tq_register_app", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    auto want = csp.is_null() ? std::optional<std::string>() : csp.get<std::string>();
    EXPECT_EQ(
        shell_->state<AppRegistry>()->with_app("a", [](const RegisteredApp* e) { return e->csp; }),
        want);
  }
  auto r =
      call("tq_agent_respond", {{"id", 3}, {"ok", false}, {"error", nullptr}, {"data", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
}

TEST_F(Dispatcher, RegistrationRefusesFolderClimbingAndHeaderInjection) {
  const json cases[] = {
      {{"host", "a"}, {"dir", ws_.str()}, {"app", "../a"}, {"version", "1"}},
      {{"host", "a"}, {"dir", ws_.str()}, {"app", "a"}, {"version", "..\\1"}},
      {{"host", "a"}, {"dir", ws_.str()}, {"app", "a"}, {"version", "1"}, {"csp", "x\r\ny: z"}},
  };
  for (const auto& args : cases) {
    auto r = call("tq_register_app", args);
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_EQ(r.error.rfind("tq_register_app: ", 0), 0u) << r.error;
  }
  EXPECT_FALSE(shell_->state<AppRegistry>()->with_app(
      "a", [](const RegisteredApp* e) { return e != nullptr; }));
}

TEST_F(Dispatcher, ResultsKeepKeyAndFieldOrder) {
  // Records with a fixed field order.
  const fs::path launchers = home_.path() / "Applications" / "Tovrin Apps";
  write_file(
      launchers / "n.app/Contents/Info.plist",
      "org.tovrin.applauncher <key>CFBundleName</key><string>Notes</string>"
      "<key>TQUrl</key><string>tq://w/1/app/notes</string>"
      "<key>TQWorkspaceId</key><string>1</string><key>TQAppName</key><string>notes</string>");
  const auto* list = find_command("tq_app_stub_list");
  auto stubs = run_command_body(*shell_, *list, json::object());
  ASSERT_TRUE(stubs.ok()) << stubs.message();
  EXPECT_EQ(serialize_result(*stubs),
            "[{\"path\":\"" + (launchers / "n.app").string() +
                "\",\"label\":\"Notes\",\"url\":\"tq://w/1/app/notes\",\"workspace_id\":\"1\","
                "\"app_name\":\"notes\"}]");

  write_file(ws_.path() / "f.txt", "abc");
  auto files = run_command_body(*shell_, *find_command("tq_fs_list"), {{"base", ws_.str()}});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(serialize_result(*files), R"([{"path":"f.txt","size":3}])");

  auto listen = run_command_body(*shell_, *find_command("tq_oauth_listen"), json::object());
  ASSERT_TRUE(listen.ok()) << listen.message();
  const std::string text = serialize_result(*listen);
  EXPECT_EQ(text.rfind("{\"port\":", 0), 0u) << text;
  EXPECT_LT(text.find("\"port\""), text.find("\"state\""));
  call("tq_oauth_cancel");
}

TEST_F(Dispatcher, SignInThroughTheCommands) {
  auto listen = call("tq_oauth_listen");
  ASSERT_TRUE(listen.ok) << listen.error;
  const uint16_t port = listen.value["port"].get<uint16_t>();
  const std::string state = listen.value["state"].get<std::string>();
  // The await answers later, from its own thread; the page's call stays open.
  const auto id = shell_->call("tq_oauth_await");
  shell_->run_pending();
  EXPECT_FALSE(shell_->result(id).has_value());
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get(("/cb?state=" + state + "&token=session-token").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(shell_->run_until([&] { return shell_->result(id).has_value(); }));
  const auto r = *shell_->result(id);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json({{"token", "session-token"}}));
}

TEST_F(Dispatcher, AwaitTimesOutWithItsText) {
  build(DispatchOptions{nullptr, std::chrono::milliseconds(200)});
  ASSERT_TRUE(call("tq_oauth_listen").ok);
  auto r = call("tq_oauth_await");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timed out waiting for the browser sign-in");
}

TEST_F(Dispatcher, AwaitWhoseTaskCannotStartSaysWhy) {
  DispatchOptions options;
  options.start_thread = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  build(options);
  auto listen = call("tq_oauth_listen");
  ASSERT_TRUE(listen.ok) << listen.error;
  auto r = call("tq_oauth_await");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "join error: " + std::generic_category().message(EAGAIN));
  // The listener was taken and stopped: nothing is left to await.
  auto again = call("tq_oauth_await");
  EXPECT_EQ(again.error, "no sign-in in progress");
}

TEST(CommandReference, ListsEveryCommandWithItsArguments) {
  const std::string doc = command_reference_markdown();
  for (const auto& c : kCommands) {
    EXPECT_NE(doc.find("| `" + std::string(c.name) + "` |"), std::string::npos) << c.name;
  }
  EXPECT_NE(doc.find("`contentB64`: text"), std::string::npos);
  EXPECT_NE(doc.find("`csp`: text or null (optional)"), std::string::npos);
}

}  // namespace
}  // namespace tq::host
