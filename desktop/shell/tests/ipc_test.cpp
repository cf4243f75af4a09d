// IPC through the headless backend: the page's calls, the host handler, the
// reply-once rule, capability checks, events and the script escaper.
#include <gtest/gtest.h>

#include <thread>

#include "tq/shell/headless.h"

namespace tq::shell {
namespace {

// Plays the part of the page against a headless shell: a test installs a command handler, plugins
// or a setup step, builds the shell, sends calls and reads back the recorded results, events and
// scripts. invoke() sends a call and waits for its answer, while call() only returns an id whose
// result appears once run_pending() or run_until() has processed the work. Handlers claim a
// command by returning true and answer through a Reply, at once or later from another thread.
// Plugin commands take another path, guarded by the capability check passed to the build.
Config test_config(CapabilityCheck cap = nullptr) {
  Config c;
  c.product_name = "Tovrin";
  c.version = "1.1.7";
  c.identifier = "org.tovrin.test";
  c.main_window.title = "Tovrin";
  c.capability = std::move(cap);
  return c;
}

// Building is left to each test instead of SetUp, because handlers, plugins and the setup step are
// installed before it.
class IpcTest : public ::testing::Test {
 protected:
  void build(CapabilityCheck cap = nullptr) {
    ASSERT_TRUE(shell.build(test_config(std::move(cap))).ok());
  }
  HeadlessShell shell;
};

// The invocation is copied out so that the window label and URL can be checked after the handler
// has returned. Resolving with the arguments themselves shows that they survive the trip in both
// directions.
TEST_F(IpcTest, HostCommandResolvesWithArgsAndContext) {
  Invocation seen;
  shell.set_command_handler([&](const Invocation& inv, Reply& reply) {
    if (inv.command != "tq_echo") return false;
    seen = inv;
    std::move(reply).resolve(inv.args);
    return true;
  });
  build();
  auto r = shell.invoke("tq_echo", {{"a", 1}, {"b", "two"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->value, (json{{"a", 1}, {"b", "two"}}));
  EXPECT_EQ(seen.window_label, "main");
  EXPECT_EQ(seen.url, "tqshell://localhost/");
}

// Command names match exactly, in case and in length. When the handler returns false the shell
// itself answers with an error, so the page is not left waiting. The capability check allows
// everything here, so the plugin row fails on the lookup and not on permission.
TEST_F(IpcTest, DeclinedAndUnknownCommandsGetAnError) {
  shell.set_command_handler([](const Invocation& inv, Reply& reply) {
    if (inv.command != "tq_fs_list") return false;
    std::move(reply).resolve(json::array());
    return true;
  });
  build([](const CapabilityQuery&) { return true; });
  struct Case {
    const char* name;
    const char* cmd;
    const char* error;
  } cases[] = {
      {"case differs", "TQ_FS_LIST", "unknown command: TQ_FS_LIST"},
      {"trailing characters", "tq_fs_listx", "unknown command: tq_fs_listx"},
      {"empty", "", "unknown command: "},
      {"unknown plugin command", "plugin:window|set_size",
       "unknown command: plugin:window|set_size"},
  };
  for (const auto& c : cases) {
    auto r = shell.invoke(c.cmd);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
  }
  // Shows that the same handler does answer the exact name, so the errors above come from the
  // names.
  EXPECT_TRUE(shell.invoke("tq_fs_list")->ok);
}

TEST_F(IpcTest, NonObjectArgsArriveAsEmptyObject) {
  json got;
  shell.set_command_handler([&](const Invocation& inv, Reply& reply) {
    got = inv.args;
    std::move(reply).resolve(nullptr);
    return true;
  });
  build();
  // A raw message lets the test send args as a list and choose the id, 7, under which the result
  // is then filed. The handler receives an empty object in place of the list.
  shell.send_raw(R"({"id":7,"cmd":"tq_x","args":[1,2]})");
  shell.run_until([&] { return shell.result(7).has_value(); });
  ASSERT_TRUE(shell.result(7).has_value());
  EXPECT_EQ(got, json::object());
}

TEST_F(IpcTest, ReplyIsAnsweredExactlyOnce) {
  shell.set_command_handler([](const Invocation& inv, Reply& reply) {
    if (inv.command == "tq_twice") {
      std::move(reply).resolve("first");
      std::move(reply).resolve("second");  // dropped: the reply is spent
      std::move(reply).reject("third");
      return true;
    }
    if (inv.command == "tq_forgot") return true;  // taken but never answered
    if (inv.command == "tq_moved_and_dropped") {
      // Moving the reply moves the duty to answer. When `moved` is destroyed unanswered it rejects
      // the call, naming the command, so the page still gets an answer.
      Reply moved = std::move(reply);
      return true;  // `moved` dies here unanswered
    }
    return false;
  });
  build();
  auto twice = shell.invoke("tq_twice");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->ok);
  EXPECT_EQ(twice->value, "first");
  // Only one answer reached the page.
  shell.run_pending();
  EXPECT_EQ(shell.result(1)->value, "first");

  auto forgot = shell.invoke("tq_forgot");
  ASSERT_TRUE(forgot);
  EXPECT_FALSE(forgot->ok);
  EXPECT_EQ(forgot->error, "tq_forgot: no reply");

  auto dropped = shell.invoke("tq_moved_and_dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->error, "tq_moved_and_dropped: no reply");
}

TEST_F(IpcTest, LateReplyFromAnotherThread) {
  std::thread worker;
  shell.set_command_handler([&](const Invocation&, Reply& reply) {
    // The lambda is mutable because the captured reply would otherwise be const and could not be
    // moved from to answer. The handler returns true at once, and the Reply outlives it on the
    // worker thread.
    worker = std::thread([r = std::move(reply)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::move(r).resolve(json{{"token", "t"}});
    });
    return true;
  });
  build();
  // call() is used because invoke() would wait for the answer, and the point is to see the call
  // still open after run_pending().
  auto id = shell.call("tq_oauth_await");
  shell.run_pending();
  EXPECT_FALSE(shell.result(id).has_value());  // still waiting: the UI thread is free
  ASSERT_TRUE(shell.run_until([&] { return shell.result(id).has_value(); }));
  EXPECT_EQ(shell.result(id)->value, (json{{"token", "t"}}));
  worker.join();
}

TEST_F(IpcTest, HandlerExceptionBecomesARejection) {
  shell.set_command_handler(
      [](const Invocation&, Reply&) -> bool { throw std::runtime_error("boom"); });
  build();
  auto r = shell.invoke("tq_x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "tq_x: internal error: boom");
}

// Records each query as command@window@url, to check both the decision and what the check was
// told.
TEST_F(IpcTest, CapabilityCheckGuardsPluginCommands) {
  std::vector<std::string> asked;
  build([&](const CapabilityQuery& q) {
    asked.push_back(std::string(q.command) + "@" + std::string(q.window_label) + "@" +
                    std::string(q.url));
    return q.command == "plugin:path|home_dir" && q.window_label == "main";
  });
  auto home = shell.invoke("plugin:path|home_dir");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->ok);
  EXPECT_TRUE(home->value.is_string());

  auto refused = shell.invoke("plugin:window|set_size", {{"width", 10}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  // With permission, this same command gives "unknown command" in the test of declined commands.
  // Getting "not allowed" here shows that the capability is checked before the command is looked
  // up.
  EXPECT_EQ(refused->error, "command plugin:window|set_size not allowed on window main");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "plugin:path|home_dir@main@tqshell://localhost/");
}

// The calls name no window, yet act on main, where they came from. Toggling twice goes from normal
// to maximized and back.
TEST_F(IpcTest, DragRegionCommandsActOnTheCallersWindow) {
  build([](const CapabilityQuery& q) { return q.command.rfind("plugin:window|", 0) == 0; });
  EXPECT_TRUE(shell.invoke("plugin:window|start_dragging")->ok);
  EXPECT_TRUE(shell.invoke("plugin:window|toggle_maximize")->ok);
  EXPECT_EQ(shell.window("main")->drags, 1);
  EXPECT_TRUE(shell.window("main")->maximized);
  EXPECT_TRUE(shell.invoke("plugin:window|toggle_maximize")->ok);
  EXPECT_FALSE(shell.window("main")->maximized);
}

// A null check means that plugin commands are refused, not that they are let through.
TEST_F(IpcTest, PluginCommandsAreDeniedWithoutACapabilityCheck) {
  build(nullptr);
  auto r = shell.invoke("plugin:path|home_dir");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "command plugin:path|home_dir not allowed on window main");
}

// A refused plugin command must not fall through to the host handler, which could otherwise answer
// it under the same name.
TEST_F(IpcTest, PluginCommandsNeverReachTheHostHandler) {
  bool host_saw = false;
  shell.set_command_handler([&](const Invocation&, Reply&) {
    host_saw = true;
    return false;
  });
  build([](const CapabilityQuery&) { return false; });
  shell.invoke("plugin:path|home_dir");
  EXPECT_FALSE(host_saw);
}

TEST_F(IpcTest, MessagesFromOtherWindowsAndOriginsAreDropped) {
  int calls = 0;
  shell.set_command_handler([&](const Invocation&, Reply& reply) {
    ++calls;
    std::move(reply).resolve(nullptr);
    return true;
  });
  build();
  // The docs window really exists, so its row tests the sender's label and not a missing window.
  ASSERT_TRUE(
      shell.create_window({"docs", "Docs", 800, 600, 0, 0, "tqshell://localhost/docs/"}).ok());
  struct Case {
    const char* name;
    const char* label;
    const char* url;
  } cases[] = {
      {"another window", "docs", "tqshell://localhost/docs/"},
      {"app origin", "main", "tqapp://notes/index.html"},
      {"web origin", "main", "https://evil.example/"},
      {"look-alike host", "main", "tqshell://localhost.evil/"},
  };
  for (const auto& c : cases) {
    auto id = shell.call("tq_fs_list", json::object(), c.label, c.url);
    shell.run_pending();
    // Such messages get no answer at all, not even an error, so the result stays empty. The final
    // invoke below shows that the handler still works for the main page.
    EXPECT_FALSE(shell.result(id).has_value()) << c.name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(shell.invoke("tq_fs_list")->ok);
}

TEST_F(IpcTest, EmitReachesTheMainWindowFromAnyThread) {
  build();
  std::thread t([&] { shell.emit("tq://deep-link", "tq://w/abc"); });
  // Joining before the second emit fixes the order, so ev[0] is certain to be the deep link. The
  // events are read after run_pending() has delivered them.
  t.join();
  shell.emit("tq://agent-request", {{"id", 1}, {"op", "write"}, {"args", json::object()}});
  shell.run_pending();
  auto ev = shell.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].window_label, "main");
  EXPECT_EQ(ev[0].name, "tq://deep-link");
  EXPECT_EQ(ev[0].payload, "tq://w/abc");
  EXPECT_EQ(ev[1].payload["op"], "write");
}

TEST(JsString, EscapesEverythingThatCouldEndTheLiteral) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line separators", "x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"newline and NUL", std::string("a\nb\0c", 5), R"("a\nb\u0000c")"},
      {"script end", "</script>", R"("</script>")"},
      {"invalid utf-8", "\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shell::js_string(c.input), c.expected) << c.name;
}

TEST_F(IpcTest, RepliesCarryArbitraryTextSafely) {
  // Combines a closing quote and bracket, a line separator and a script end tag. The text has to
  // come back unchanged, so escaping must not leak into what the page sees.
  std::string nasty = "\"); alert(1); (\"\xe2\x80\xa8</script>";
  shell.set_command_handler([&](const Invocation&, Reply& reply) {
    std::move(reply).reject(nasty);
    return true;
  });
  build();
  auto r = shell.invoke("tq_x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, nasty);
}

// State is keyed by its C++ type: a second object of a type is refused, and asking for a type not
// yet stored gives null. None of this needs a built shell.
TEST_F(IpcTest, ManagedStateByType) {
  struct A {
    int v = 1;
  };
  struct B {
    std::string s = "b";
  };
  EXPECT_TRUE(shell.manage(std::make_shared<A>()));
  EXPECT_FALSE(shell.manage(std::make_shared<A>()));  // one per type
  EXPECT_EQ(shell.state<B>(), nullptr);
  EXPECT_TRUE(shell.manage(std::make_shared<B>()));
  EXPECT_EQ(shell.state<A>()->v, 1);
  EXPECT_EQ(shell.state<B>()->s, "b");
}

TEST_F(IpcTest, BuildOrderPluginsThenWindowThenSetup) {
  std::vector<std::string> order;
  struct Probe : Plugin {
    std::vector<std::string>* order;
    std::string n;
    std::string_view name() const override { return n; }
    Result<void> setup(Shell& s) override {
      // Adds "+window" if the main window exists at this moment, so one string records both the
      // order and the window's state. Plugins are set up in the order they were added, before the
      // window exists; the setup step comes after it.
      order->push_back(n + (s.has_window("main") ? "+window" : ""));
      return {};
    }
  };
  for (const char* n : {"one", "two"}) {
    auto p = std::make_unique<Probe>();
    p->order = &order;
    p->n = n;
    shell.add_plugin(std::move(p));
  }
  shell.set_setup([&](Shell& s) -> Result<void> {
    order.push_back(std::string("setup") + (s.has_window("main") ? "+window" : ""));
    return {};
  });
  build();
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "setup+window"}));
  auto w = shell.window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "tqshell://localhost/");
}

TEST_F(IpcTest, SetupFailureFailsBuild) {
  shell.set_setup([](Shell&) -> Result<void> { return make_error(ErrorCode::kInternal, "nope"); });
  // Calls the shell directly because the fixture's build() asserts success. The message gains a
  // "setup: " prefix that names the failing stage.
  auto r = shell.build(test_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "setup: nope");
}

TEST_F(IpcTest, MenuEventsReachTheHandlerAndEvalRecordsScripts) {
  shell.set_menu(
      [](Shell&) -> Result<Menu> {
        Menu m = Shell::default_menu();
        MenuItem history;
        history.id = "history";
        history.text = "History";
        history.submenu = true;
        MenuItem back;
        back.id = "tq-history-back";
        back.text = "Back";
        back.accelerator = "CmdOrCtrl+[";
        history.children.push_back(back);
        // Inserting at end() - 1 keeps the window submenu last. The default menu has three
        // entries, so history lands at index 2 and the window submenu moves to 3.
        m.insert(m.end() - 1, history);
        return m;
      },
      [](Shell& s, const std::string& id) {
        if (id == "tq-history-back") s.eval("main", "history.back()").ignore_error();
      });
  build();
  ASSERT_EQ(shell.menu().size(), 4u);
  EXPECT_EQ(shell.menu()[2].id, "history");
  EXPECT_EQ(shell.menu()[3].id, kWindowSubmenuId);
  // The handler reacts only to tq-history-back, so firing the copy item as well must add no
  // script; exactly one is expected below.
  shell.fire_menu("tq-shell-copy");
  shell.fire_menu("tq-history-back");
  auto scripts = shell.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].source, "history.back()");
  EXPECT_EQ(scripts[0].window_label, "main");
}

}  // namespace
}  // namespace tq::shell

namespace tq::shell {
namespace {

// Compares value_text, the reply as text, because a parsed json value would hide the key order.
// ordered_json keeps insertion order, while plain json sorts its keys, so {"z":1,"a":2} arrives as
// {"a":2,"z":1}.
TEST(ReplyOrder, OrderedAndTextRepliesKeepTheirFieldOrder) {
  HeadlessShell shell;
  shell.set_command_handler([](const Invocation& inv, Reply& reply) {
    if (inv.command == "tq_ordered") {
      nlohmann::ordered_json rec;
      rec["path"] = "/p";
      rec["label"] = "L";
      rec["app_name"] = "a";
      std::move(reply).resolve_ordered(nlohmann::ordered_json::array({rec}));
    } else if (inv.command == "tq_text") {
      std::move(reply).resolve_json_text(R"({"port":1,"token":"t"})");
    } else if (inv.command == "tq_bad_text") {
      // Text that does not parse as JSON turns the resolve into a rejection, so the page never
      // receives the broken text as a value.
      std::move(reply).resolve_json_text("{not json");
    } else if (inv.command == "tq_sorted") {
      std::move(reply).resolve(json{{"z", 1}, {"a", 2}});
    } else {
      return false;
    }
    return true;
  });
  ASSERT_TRUE(shell.build(Config{}).ok());
  EXPECT_EQ(shell.invoke("tq_ordered")->value_text,
            R"([{"path":"/p","label":"L","app_name":"a"}])");
  EXPECT_EQ(shell.invoke("tq_text")->value_text, R"({"port":1,"token":"t"})");
  EXPECT_EQ(shell.invoke("tq_sorted")->value_text, R"({"a":2,"z":1})");
  auto bad = shell.invoke("tq_bad_text");
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->error, "tq_bad_text: invalid reply");
}

}  // namespace
}  // namespace tq::shell
