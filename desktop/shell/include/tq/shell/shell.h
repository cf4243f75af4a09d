// The desktop webview shell: windows, the main webview, IPC with late replies,
// events, script evaluation, custom URI schemes, managed state by type, the
// application menu, capability checks and the plugins.
//
// Threads: one UI thread (the one that constructs the Shell and calls run()).
// Every member is UI-thread only unless its comment says otherwise. Other
// threads post work with dispatch(). A Reply or a SchemeResponder may be
// answered from any thread; it posts the answer to the UI thread itself.
//
// This header has no toolkit types: a WebView2 backend could implement the
// same *_impl primitives.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tq/shell/result.h"

namespace tq::shell {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

class Shell;

// The main window's own origin. Fixed for ever: local storage and IndexedDB
// are kept per origin.
inline constexpr std::string_view kMainScheme = "tqshell";
inline constexpr std::string_view kMainOrigin = "tqshell://localhost";
inline constexpr std::string_view kMainLabel = "main";
// The window that shows the docs pages the main window opens.
inline constexpr std::string_view kDocsLabel = "docs";

// ---------------------------------------------------------------------------
// Replies

// One answer channel of one IPC call. Move-only; answering consumes it, so a
// call is answered exactly once. Dropping an unanswered Reply rejects the
// call with "<command>: no reply" so the page's promise never hangs.
// resolve/reject may be called from any thread.
class Reply {
 public:
  struct Channel;  // shared with the shell; opaque to users
  Reply() = default;
  explicit Reply(std::shared_ptr<Channel> channel);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(json value) &&;
  // Keeps the keys in the order given (records with a fixed field order).
  void resolve_ordered(nlohmann::ordered_json value) &&;
  // An already serialised JSON value, sent as is. Text that is not one JSON
  // value rejects the call with "<command>: invalid reply".
  void resolve_json_text(std::string json_text) &&;
  void reject(std::string message) &&;
  // Resolves with the value or rejects with the error's message.
  template <class T>
  void settle(Result<T> result) && {
    if (result.ok())
      std::move(*this).resolve(json(std::move(result).value()));
    else
      std::move(*this).reject(result.message());
  }
  void settle(Result<void> result) && {
    if (result.ok())
      std::move(*this).resolve(nullptr);
    else
      std::move(*this).reject(result.message());
  }

  // True while the call is still waiting for its answer.
  [[nodiscard]] bool pending() const noexcept { return channel_ != nullptr; }
  // The command this reply belongs to ("" for an empty Reply).
  [[nodiscard]] const std::string& command() const;

 private:
  std::shared_ptr<Channel> channel_;
};

// One IPC call as the host's handler sees it.
struct Invocation {
  std::string command;       // e.g. "tq_fs_read"
  json args;                 // always an object (a non-object arrives as {})
  std::string window_label;  // "main"
  std::string url;           // the requesting page's URL
};

// The host's handler of all its own commands. Return true when the call was
// taken: the handler then answers through `reply` (now or later, by moving it
// somewhere). Return false to decline: the shell answers "unknown command".
// A taken call whose Reply is left in place is rejected when it is dropped.
using CommandHandler = std::function<bool(const Invocation&, Reply& reply)>;

// Asked for every plugin command before it runs. Absent means deny.
struct CapabilityQuery {
  std::string_view command;       // e.g. "plugin:http|fetch"
  std::string_view window_label;  // e.g. "main"
  std::string_view url;           // the requesting page's URL
};
using CapabilityCheck = std::function<bool(const CapabilityQuery&)>;

// ---------------------------------------------------------------------------
// Custom URI schemes

struct SchemeRequest {
  std::string url;     // the full URL as the frame requested it, host included
  std::string method;  // "GET" when the webview does not say
  Headers headers;
  std::string body;          // request body bytes (empty for GET)
  std::string window_label;  // the window whose view asked ("" if unknown)
};

struct SchemeResponse {
  int status = 200;
  Headers headers;   // sent as given; Content-Type is taken from here
  std::string body;  // bytes
};

// Finishes one scheme request exactly once; may be used from any thread.
// Dropping it unanswered answers 500 "no response".
class SchemeResponder {
 public:
  struct Channel;
  SchemeResponder() = default;
  explicit SchemeResponder(std::shared_ptr<Channel> channel);
  SchemeResponder(SchemeResponder&&) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void respond(SchemeResponse response) &&;
  [[nodiscard]] bool pending() const noexcept { return channel_ != nullptr; }

 private:
  std::shared_ptr<Channel> channel_;
};

// Runs on the UI thread; may answer now or keep the responder for later.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// What the asset resolver answers for one path of the main origin.
struct Asset {
  std::string body;  // decompressed bytes
  std::string mime;  // e.g. "text/html; charset=utf-8"
  std::string csp;   // the Content-Security-Policy header; "" = none
};
// `path` is the URL path exactly as requested ("/", "/w/abc", "/docs/apps/"),
// without query and fragment. nullopt answers 404.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// ---------------------------------------------------------------------------
// Configuration

struct WindowConfig {
  std::string label = std::string(kMainLabel);
  std::string title;
  int width = 1200;
  int height = 800;
  int min_width = 0;  // 0 = no minimum
  int min_height = 0;
  // What the window loads. "" = kMainOrigin + "/" (the embedded assets).
  std::string url;
  bool resizable = true;
};

struct UpdaterConfig {
  // e.g. "https://svc.example/api/desktop/update?target={{target}}&arch={{arch}}"
  std::string endpoint;
  // Standard base64 of a minisign public-key file (comment line + key line).
  std::string pubkey;
  // Optional overrides (tests): where the program's files live ("" = the
  // folder of the running executable), the running version ("" =
  // Config::version), and the {{target}} / {{arch}} values ("" = "linux" and
  // the machine's architecture, e.g. "x86_64").
  std::string install_dir;
  std::string current_version;
  std::string target;
  std::string arch;
};

struct HttpScope {
  // Allowed URL patterns: "https://example.com/*", "https://*.example.com/*",
  // "http://localhost:*/*", "http://127.0.0.1:*/*". See README for matching.
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Config {
  std::string product_name;  // "Tovrin"
  std::string version;       // "1.1.7": what the updater compares against
  std::string identifier;    // "org.tovrin.app": names data and lock folders
  WindowConfig main_window;
  AssetResolver assets;        // serves kMainOrigin
  CapabilityCheck capability;  // absent = every plugin command refused
  // The program's icon as PNG files, one per size; every window shows it and
  // the window manager picks the size. Empty = the toolkit's default.
  std::vector<std::string_view> window_icons;
};

// ---------------------------------------------------------------------------
// Menu

struct MenuItem {
  std::string id;           // reported to the menu-event callback
  std::string text;         // label; "" with no children = separator
  std::string accelerator;  // "CmdOrCtrl+[", "Ctrl+Shift+Q", "" = none
  bool enabled = true;
  std::vector<MenuItem> children;  // non-empty (or submenu=true) = submenu
  bool submenu = false;
};
using Menu = std::vector<MenuItem>;  // the top-level items

// Fixed ids of the default menu's top-level submenus.
inline constexpr std::string_view kFileSubmenuId = "tq-shell-file";
inline constexpr std::string_view kEditSubmenuId = "tq-shell-edit";
inline constexpr std::string_view kWindowSubmenuId = "tq-shell-window";

using MenuBuilder = std::function<Result<Menu>(Shell&)>;
using MenuEventHandler = std::function<void(Shell&, const std::string& id)>;

// ---------------------------------------------------------------------------
// Plugins

// A plugin command: runs on the UI thread after the capability check. It may
// answer later from any thread.
using PluginCommand = std::function<void(Shell&, const Invocation&, Reply)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs inside Shell::build, in registration order, before the main window
  // exists.
  virtual Result<void> setup(Shell&) { return {}; }
  // Command name -> body. Names are "plugin:<plugin>|<command>".
  virtual std::vector<std::pair<std::string, PluginCommand>> commands() { return {}; }
};

// ---------------------------------------------------------------------------
// Shell

class Shell {
 public:
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell();

  // --- assembly (before build) -------------------------------------------
  // Plugins are set up in the order they are added.
  void add_plugin(std::unique_ptr<Plugin> plugin);
  void set_command_handler(CommandHandler handler);
  // Registers a custom scheme, made secure (a secure context, like https).
  // The scheme kMainScheme is the shell's own and cannot be registered.
  Result<void> register_scheme(std::string scheme, SchemeHandler handler);
  // Serves paths of the main origin that begin with `prefix` (e.g.
  // "/__tq/http/") with `handler` instead of the asset resolver. For the
  // shell's plugins; the prefix must begin with "/__tq/".
  Result<void> add_main_route(std::string prefix, SchemeHandler handler);
  void set_menu(MenuBuilder builder, MenuEventHandler on_event);
  // Runs once on the UI thread at the end of build, after the plugins' setup,
  // the managed states and the main window exist. A failure fails build.
  void set_setup(std::function<Result<void>(Shell&)> hook);

  // --- managed state by type (any thread) --------------------------------
  // One instance per type for the program's life. False if T already has one.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  // The managed T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // --- lifecycle -----------------------------------------------------------
  // Sets up the plugins, the schemes and the menu, creates the main window
  // from the configuration, then runs the setup hook.
  Result<void> build(Config config);
  // Runs the event loop until the last window closes or quit(). The exit
  // status for main().
  int run();
  void quit();  // any thread

  // Posts fn to the UI thread. Any thread, including the UI thread itself
  // (then it runs on a later loop turn).
  void dispatch(std::function<void()> fn);
  [[nodiscard]] bool on_ui_thread() const noexcept;

  // --- windows -------------------------------------------------------------
  Result<void> create_window(const WindowConfig& window);
  [[nodiscard]] bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // The label of the window with the keyboard focus, if any.
  std::optional<std::string> focused_window() const;
  Result<void> show_window(std::string_view label);
  Result<void> unminimize_window(std::string_view label);
  Result<void> focus_window(std::string_view label);
  Result<void> navigate(std::string_view label, std::string_view url);

  // --- windows the page asks for -----------------------------------------
  // Where a URL goes that a page asks to open in a new window (window.open,
  // a link with a target) or that would take the main window off its origin.
  enum class OpenTarget {
    kDocsWindow,     // a docs page or the guide of the main origin
    kSystemBrowser,  // an http, https or mailto URL
    kNothing,        // anything else: ignored
  };
  OpenTarget classify_open(std::string_view url) const;
  // Shows `url` in the docs window (label kDocsLabel), made on first use; it
  // has no bridge. Only URLs that classify as kDocsWindow.
  Result<void> open_docs_window(std::string_view url);
  // Hands `url` to the system's handler through the opener plugin. Fails when
  // that plugin was not added, or for a URL it refuses.
  Result<void> open_external(std::string_view url);
  // For the opener plugin: the function open_external runs.
  void set_external_opener(std::function<Result<void>(const std::string& url)> fn);
  // Whether a navigation of the main window's top frame to `url` stays in
  // the window: its own origin, or a blank page.
  bool main_window_keeps(std::string_view url) const;
  // Frames of the main window on an app host (tqapp:) or on loopback may
  // load only the origins the page has given frames: an app's host once it
  // is registered, a preview's launch origin once the page allows it. So a
  // frame cannot take itself to another local service or another app.
  // `origin` is "scheme://host[:port]"; any thread.
  void allow_frame_origin(std::string_view origin);
  // Whether a navigation inside the main window to `url` is of a kind that
  // only allowed origins may take (tqapp:, or http/https on loopback).
  static bool is_guarded_frame_url(std::string_view url);
  // Whether `url` may load in the main window: its own origin or a blank
  // page, or a guarded URL whose origin was allowed. Any thread.
  bool main_window_may_load(std::string_view url) const;

  // --- talking to the page ----------------------------------------------
  // Runs a script in the window's page (main world, top frame); the result is
  // not awaited.
  Result<void> eval(std::string_view label, std::string_view script);
  // Emits a host event to every window with a bridge (the main window): each
  // listener registered with __TQ_HOST__.listen(name, cb) gets the payload.
  // Any thread.
  void emit(std::string_view event, json payload);
  // The same with the payload already written as one JSON text, which the
  // page receives as it stands (its key order kept). The caller vouches that
  // it is one JSON value.
  void emit_json_text(std::string_view event, std::string payload_json);
  // A handle for threads that may outlive the shell (workers at exit): it
  // emits while the shell lives and does nothing afterwards.
  std::function<void(std::string_view event, json payload)> emitter();
  // The same for emit_json_text().
  std::function<void(std::string_view event, std::string payload_json)> json_text_emitter();
  // The same for dispatch(): posts while the shell lives, drops afterwards.
  std::function<void(std::function<void()>)> poster();

  // --- facts ---------------------------------------------------------------
  const Config& config() const { return config_; }
  const std::vector<std::string>& argv() const { return argv_; }
  std::string cwd() const;
  // $HOME, else the password database's entry.
  static Result<std::string> home_dir();
  // Whether the page may run `command` (a plugin command) from this window.
  bool capability_allows(std::string_view command, std::string_view label,
                         std::string_view url) const;

  // --- entry points the backends call -------------------------------------
  // A raw message from a window's bridge: {"id":n,"cmd":"...","args":{...}}.
  void on_bridge_message(std::string_view label, std::string_view page_url,
                         std::string_view message);
  // A request for a registered scheme (or kMainScheme).
  void on_scheme_request(std::string_view scheme, SchemeRequest request, SchemeResponder responder);
  void on_menu_activated(const std::string& id);

  // Quotes any text as a JavaScript string literal (JSON, ASCII only, so
  // U+2028 and invalid UTF-8 cannot break the script). The one escaper: every
  // string that reaches a script goes through it.
  static std::string js_string(std::string_view text);

  // The default menu: File (Quit), Edit (undo/redo/cut/copy/paste/select all)
  // and Window (Minimize, Close), with the fixed ids above.
  static Menu default_menu();

 protected:
  explicit Shell(std::vector<std::string> argv);

  // Primitives the backends implement. All run on the UI thread except
  // dispatch_impl and quit_impl.
  virtual void dispatch_impl(std::function<void()> fn) = 0;
  virtual int run_impl() = 0;
  virtual void quit_impl() = 0;
  virtual Result<void> register_scheme_impl(const std::string& scheme) = 0;
  virtual Result<void> create_window_impl(const WindowConfig& window, bool main) = 0;
  virtual bool has_window_impl(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels_impl() const = 0;
  virtual std::optional<std::string> focused_window_impl() const = 0;
  virtual Result<void> show_window_impl(std::string_view label) = 0;
  virtual Result<void> unminimize_window_impl(std::string_view label) = 0;
  virtual Result<void> focus_window_impl(std::string_view label) = 0;
  virtual Result<void> navigate_impl(std::string_view label, std::string_view url) = 0;
  // Main world of the top frame.
  virtual Result<void> eval_impl(std::string_view label, std::string_view script) = 0;
  // The isolated bridge world of the top frame (only windows with a bridge).
  virtual Result<void> bridge_eval_impl(std::string_view label, std::string_view script) = 0;
  virtual Result<void> set_menu_impl(const Menu& menu) = 0;
  // Window drag and maximize for the page's drag regions. The defaults do
  // nothing (a backend without a window system).
  virtual Result<void> start_drag_impl(std::string_view label);
  virtual Result<void> toggle_maximize_impl(std::string_view label);
  // The folder chooser; `done` runs on the UI thread with the chosen folder
  // or nullopt when the person cancels.
  virtual void pick_folder_impl(const std::string& title, const std::string& start_dir,
                                std::function<void(std::optional<std::string>)> done) = 0;

 public:
  // Runs the folder chooser (the dialog plugin's body). UI thread.
  void pick_folder(const std::string& title, const std::string& start_dir,
                   std::function<void(std::optional<std::string>)> done) {
    pick_folder_impl(title, start_dir, std::move(done));
  }

 protected:
  // Backends call this first in their destructor: from then on answers and
  // events posted by other threads are dropped instead of reaching a shell
  // that is being torn down.
  void close_gate() noexcept;

  // The bridge scripts the backend injects into the main window's top frame:
  // the isolated-world part and the main-world shim.
  static std::string bridge_isolated_script();
  static std::string bridge_page_script();
  // Name of the isolated script world and of its message handler.
  static constexpr const char* kBridgeWorld = "tq-bridge";
  static constexpr const char* kBridgeHandler = "tqbridge";

 private:
  friend struct Reply::Channel;
  struct PostGate;  // lets answers from late workers find the shell, or not
  std::shared_ptr<PostGate> gate_;
  void deliver_reply(const std::string& label, std::int64_t id, bool ok,
                     const std::string& value_text);
  void handle_invocation(Invocation inv, std::int64_t id);

  Config config_;
  std::vector<std::string> argv_;
  std::thread::id ui_thread_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, PluginCommand, std::less<>> plugin_commands_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  std::vector<std::pair<std::string, SchemeHandler>> main_routes_;
  CommandHandler command_handler_;
  std::function<Result<void>(const std::string&)> external_opener_;
  MenuBuilder menu_builder_;
  MenuEventHandler menu_handler_;
  std::function<Result<void>(Shell&)> setup_;
  bool built_ = false;

  mutable std::mutex frames_mu_;
  std::vector<std::string> frame_origins_;  // guarded by frames_mu_

  mutable std::mutex states_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;  // guarded by states_mu_
};

}  // namespace tq::shell
