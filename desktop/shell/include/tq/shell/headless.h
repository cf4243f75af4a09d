// HeadlessShell: an in-process backend for unit tests. No window system: the
// test plays the page (calls commands as a window would), fires scheme
// requests and menu events, and reads replies, emitted events and evaluated
// scripts. Posted tasks run when the test pumps them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tq/shell/shell.h"

namespace tq::shell {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::vector<std::string> argv = {"tovrin"});
  ~HeadlessShell() override;

  struct CallResult {
    bool ok = false;
    json value;              // the result (ok) or the error text as a JSON string
    std::string error;       // the error text when !ok
    std::string value_text;  // the value as the page received it (key order kept)
  };
  struct Event {
    std::string window_label;
    std::string name;
    json payload;
    std::string payload_text;  // the payload as the page received it (key order kept)
  };
  struct Script {
    std::string window_label;
    std::string source;
  };

  // Sends a command as the bridge of `label` would, from page `url` (default:
  // the main origin's root). Returns the call id; the answer arrives through
  // the posted tasks.
  std::int64_t call(std::string command, json args = json::object(),
                    std::string label = std::string(kMainLabel),
                    std::string url = std::string(kMainOrigin) + "/");
  // Sends a raw bridge message (malformed ones included) as `label` would.
  void send_raw(std::string_view message, std::string label = std::string(kMainLabel),
                std::string url = std::string(kMainOrigin) + "/");
  // The answer of call `id`, if it came.
  std::optional<CallResult> result(std::int64_t id) const;
  // call(), then pump tasks until the answer comes (or the timeout passes:
  // then nullopt).
  std::optional<CallResult> invoke(std::string command, json args = json::object(),
                                   std::string label = std::string(kMainLabel),
                                   std::string url = std::string(kMainOrigin) + "/",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Fires a request at a registered scheme (or kMainScheme) and pumps tasks
  // until the responder answers or the timeout passes.
  std::optional<SchemeResponse> request(
      std::string url, std::string method = "GET", Headers headers = {}, std::string body = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void fire_menu(const std::string& id) { on_menu_activated(id); }
  // Pretends a window has the keyboard focus ("" = none).
  void set_focused(std::string label);

  // Runs the posted tasks that are due now; returns how many ran.
  int run_pending();
  // Pumps tasks until pred() holds or the timeout passes; returns pred().
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<Event> events() const;
  std::vector<Script> scripts() const;  // eval() calls (main world)
  const Menu& menu() const { return menu_; }
  // Window state as the test can observe it.
  struct WindowState {
    WindowConfig config;
    bool visible = true, minimized = false, maximized = false;
    int drags = 0;
    std::string url;
  };
  std::optional<WindowState> window(std::string_view label) const;
  // Sets what show/unminimize are expected to undo.
  void set_window_flags(std::string_view label, bool visible, bool minimized);
  // Makes the next *_impl window call for `label` fail (focus query failures).
  void fail_window_ops(std::string label, bool fail);

  // Test hook of the folder dialog: the path it answers (nullopt = cancel).
  std::function<std::optional<std::string>(const json& args)> folder_dialog;

 protected:
  void dispatch_impl(std::function<void()> fn) override;
  int run_impl() override;
  void quit_impl() override;
  Result<void> register_scheme_impl(const std::string& scheme) override;
  Result<void> create_window_impl(const WindowConfig& window, bool main) override;
  bool has_window_impl(std::string_view label) const override;
  std::vector<std::string> window_labels_impl() const override;
  std::optional<std::string> focused_window_impl() const override;
  Result<void> show_window_impl(std::string_view label) override;
  Result<void> unminimize_window_impl(std::string_view label) override;
  Result<void> focus_window_impl(std::string_view label) override;
  Result<void> navigate_impl(std::string_view label, std::string_view url) override;
  Result<void> eval_impl(std::string_view label, std::string_view script) override;
  Result<void> bridge_eval_impl(std::string_view label, std::string_view script) override;
  Result<void> set_menu_impl(const Menu& menu) override;
  void pick_folder_impl(const std::string& title, const std::string& start_dir,
                        std::function<void(std::optional<std::string>)> done) override;
  Result<void> start_drag_impl(std::string_view label) override;
  Result<void> toggle_maximize_impl(std::string_view label) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool quit_ = false;                        // guarded by mu_

  // UI thread only:
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, CallResult> results_;
  std::vector<Event> events_;
  std::vector<Script> scripts_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, bool, std::less<>> failing_;
  std::string focused_;
  Menu menu_;
};

}  // namespace tq::shell
