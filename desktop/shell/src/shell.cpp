/*
 * Runs the part of the desktop shell that does not touch the window system, which it reaches
 * through the *_impl methods. Page messages enter at on_bridge_message(), go through
 * handle_invocation() to a plugin command or the command handler, and come back through a Reply,
 * the gate and deliver_reply(). Resource requests enter at on_scheme_request() and are answered
 * through a SchemeResponder. Both answer objects work once and send an error if dropped
 * unanswered. The gate lets other threads post work without keeping the Shell alive; window calls
 * belong to the thread that constructed it.
 */
#include "tq/shell/shell.h"

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "bridge_scripts.h"
#include "url_util.h"

namespace tq {

const char* error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::kInvalidArgument: return "invalid argument";
    case ErrorCode::kNotFound: return "not found";
    case ErrorCode::kPermissionDenied: return "permission denied";
    case ErrorCode::kFailedPrecondition: return "failed precondition";
    case ErrorCode::kAlreadyExists: return "already exists";
    case ErrorCode::kUnavailable: return "unavailable";
    case ErrorCode::kCancelled: return "cancelled";
    case ErrorCode::kDeadlineExceeded: return "deadline exceeded";
    case ErrorCode::kIo: return "i/o error";
    case ErrorCode::kInternal: return "internal error";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "unknown";
}

}  // namespace tq

namespace tq::shell {

// ---------------------------------------------------------------------------
// Reply

struct Reply::Channel {
  // Kept for the error texts, so that a dropped reply can say which command gave no answer.
  std::string command;
  // Delivers the answer (a serialised JSON value); must be safe to call from
  // any thread.
  std::function<void(bool ok, std::string value_text)> sink;
};

Reply::Reply(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
Reply::Reply(Reply&& other) noexcept : channel_(std::move(other.channel_)) {}
// Overwriting a reply that is still open rejects it first; otherwise its caller would wait for an
// answer that can no longer come.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (channel_) std::move(*this).reject(channel_->command + ": no reply");
    channel_ = std::move(other.channel_);
  }
  return *this;
}
// A handler may return early, throw or forget to answer: destroying the open reply still sends the
// caller an error.
Reply::~Reply() {
  if (channel_) std::move(*this).reject(channel_->command + ": no reply");
}

void Reply::resolve(json value) && {
  // Moving the channel out marks this reply as answered before the sink runs, and the local
  // pointer keeps the channel alive during the call. The other answering methods work the same
  // way.
  auto channel = std::move(channel_);
  if (!channel) return;  // already answered: a second answer is dropped
  // The replace handler turns invalid UTF-8 into U+FFFD. The default handler would throw instead,
  // and the caller would get no value.
  channel->sink(true, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Keeps the keys in the order they were inserted, where resolve() sends them sorted by name.
void Reply::resolve_ordered(nlohmann::ordered_json value) && {
  auto channel = std::move(channel_);
  if (!channel) return;
  channel->sink(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Reply::resolve_json_text(std::string json_text) && {
  auto channel = std::move(channel_);
  if (!channel) return;
  // deliver_reply() splices this text into its message unparsed, so broken JSON would spoil the
  // whole message. It is turned into a rejection here instead.
  if (!json::accept(json_text)) {
    channel->sink(false, json(channel->command + ": invalid reply").dump());
    return;
  }
  channel->sink(true, std::move(json_text));
}

void Reply::reject(std::string message) && {
  auto channel = std::move(channel_);
  if (!channel) return;
  channel->sink(false,
                json(std::move(message)).dump(-1, ' ', false, json::error_handler_t::replace));
}

const std::string& Reply::command() const {
  // The result is a reference, so an answered reply needs an empty string that outlives the call.
  static const std::string empty;
  return channel_ ? channel_->command : empty;
}

// ---------------------------------------------------------------------------
// SchemeResponder

struct SchemeResponder::Channel {
  std::function<void(SchemeResponse)> sink;  // any thread
};

SchemeResponder::SchemeResponder(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
SchemeResponder::SchemeResponder(SchemeResponder&& o) noexcept : channel_(std::move(o.channel_)) {}
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& o) noexcept {
  if (this != &o) {
    if (channel_) std::move(*this).respond({500, {}, "no response"});
    channel_ = std::move(o.channel_);
  }
  return *this;
}
// Works like Reply: a request whose responder is dropped gets a 500 instead of staying open.
SchemeResponder::~SchemeResponder() {
  if (channel_) std::move(*this).respond({500, {}, "no response"});
}
void SchemeResponder::respond(SchemeResponse response) && {
  auto channel = std::move(channel_);
  if (!channel) return;
  channel->sink(std::move(response));
}

namespace detail {
// Channel is defined in this file only, so code elsewhere needs this function to build a responder
// around its own sink.
SchemeResponder make_responder(std::function<void(SchemeResponse)> sink) {
  auto ch = std::make_shared<SchemeResponder::Channel>();
  ch->sink = std::move(sink);
  return SchemeResponder(std::move(ch));
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Shell

struct Shell::PostGate {
  // Shared by the Shell and the callables it hands out, which may outlive it. They hold the gate
  // and never a bare Shell pointer, and they look at shell under mu before each use.
  std::mutex mu;
  Shell* shell = nullptr;  // guarded by mu; null once the shell is going away
  // Posts fn to the UI thread if the shell still lives.
  void post(std::function<void()> fn) {
    // The lock is held through dispatch_impl(), so the Shell cannot close the gate in the middle
    // of a post. For the same reason dispatch_impl() must queue fn and not run it at once: a fn
    // that used the gate would lock mu a second time.
    std::lock_guard lock(mu);
    if (shell) shell->dispatch_impl(std::move(fn));
  }
};

// Waits for a post in progress to finish. Once this returns, calls through the gate do nothing.
void Shell::close_gate() noexcept {
  std::lock_guard lock(gate_->mu);
  gate_->shell = nullptr;
}

// The returned function can be kept and called after the Shell is gone; the event is then dropped
// silently.
std::function<void(std::string_view, json)> Shell::emitter() {
  auto gate = gate_;
  return [gate](std::string_view event, json payload) {
    std::lock_guard lock(gate->mu);
    if (gate->shell) gate->shell->emit(event, std::move(payload));
  };
}

// Like emitter(), for a payload that is serialised already. The text must be valid JSON, because
// emit_json_text() does not check it.
std::function<void(std::string_view, std::string)> Shell::json_text_emitter() {
  auto gate = gate_;
  return [gate](std::string_view event, std::string payload_json) {
    std::lock_guard lock(gate->mu);
    if (gate->shell) gate->shell->emit_json_text(event, std::move(payload_json));
  };
}

Result<void> Shell::start_drag_impl(std::string_view) { return {}; }
Result<void> Shell::toggle_maximize_impl(std::string_view) { return {}; }

// Unlike dispatch(), which needs a living Shell, the returned function may be called at any time.
// An empty fn is ignored.
std::function<void(std::function<void()>)> Shell::poster() {
  auto gate = gate_;
  return [gate](std::function<void()> fn) {
    if (fn) gate->post(std::move(fn));
  };
}

// Whichever thread runs this becomes the UI thread that on_ui_thread() and the asserts compare
// against.
Shell::Shell(std::vector<std::string> argv)
    : gate_(std::make_shared<PostGate>()),
      argv_(std::move(argv)),
      ui_thread_(std::this_thread::get_id()) {
  gate_->shell = this;
  // The window commands behind the page's drag regions (elements marked
  // data-tq-drag-region): pressing one moves the window, a double click
  // toggles it maximized. Both act on the caller's own window only.
  plugin_commands_["plugin:window|start_dragging"] = [](Shell& s, const Invocation& inv,
                                                        Reply reply) {
    std::move(reply).settle(s.start_drag_impl(inv.window_label));
  };
  plugin_commands_["plugin:window|toggle_maximize"] = [](Shell& s, const Invocation& inv,
                                                         Reply reply) {
    std::move(reply).settle(s.toggle_maximize_impl(inv.window_label));
  };
  // The shell's own command: the home-folder lookup.
  plugin_commands_["plugin:path|home_dir"] = [](Shell&, const Invocation& inv, Reply reply) {
    auto home = home_dir();
    if (!home.ok()) return std::move(reply).reject(inv.command + ": " + home.message());
    std::move(reply).resolve(*home);
  };
}

Shell::~Shell() { close_gate(); }

void Shell::add_plugin(std::unique_ptr<Plugin> plugin) {
  if (!plugin) return;
  // All plugins share one table and a later entry replaces an earlier one of the same name, the
  // shell's own commands included. Add plugins before build(), since their setup() is called only
  // there.
  for (auto& [name, body] : plugin->commands()) plugin_commands_[name] = std::move(body);
  plugins_.push_back(std::move(plugin));
}

void Shell::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

Result<void> Shell::register_scheme(std::string scheme, SchemeHandler handler) {
  if (scheme.empty() || scheme == kMainScheme)
    return make_error(ErrorCode::kInvalidArgument,
                      "register_scheme: reserved or empty scheme: " + scheme);
  // Only lower-case letters are accepted, so a scheme has one spelling and the lookup in
  // on_scheme_request() can compare exactly.
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok)
      return make_error(ErrorCode::kInvalidArgument, "register_scheme: bad scheme name: " + scheme);
  }
  if (!handler)
    return make_error(ErrorCode::kInvalidArgument, "register_scheme: no handler for " + scheme);
  if (schemes_.count(scheme))
    return make_error(ErrorCode::kAlreadyExists, "register_scheme: already registered: " + scheme);
  schemes_.emplace(scheme, std::move(handler));
  // Before build() the handler is only stored and build() registers it; afterwards it has to be
  // registered at once.
  if (built_) return register_scheme_impl(scheme);
  return {};
}

Result<void> Shell::add_main_route(std::string prefix, SchemeHandler handler) {
  // The fixed start keeps routes in a corner of the main origin, so that they cannot hide ordinary
  // asset paths such as "/index.html".
  if (prefix.rfind("/__tq/", 0) != 0 || !handler)
    return make_error(ErrorCode::kInvalidArgument, "add_main_route: bad prefix: " + prefix);
  main_routes_.emplace_back(std::move(prefix), std::move(handler));
  return {};
}

// Call this before build(), which runs the builder once, after the plugins are set up and before
// the main window exists.
void Shell::set_menu(MenuBuilder builder, MenuEventHandler on_event) {
  menu_builder_ = std::move(builder);
  menu_handler_ = std::move(on_event);
}

void Shell::set_setup(std::function<Result<void>(Shell&)> hook) { setup_ = std::move(hook); }

Result<void> Shell::build(Config config) {
  assert(on_ui_thread());
  if (built_) return make_error(ErrorCode::kFailedPrecondition, "build: already built");
  // Stored first, because the plugin setups, the menu builder and the window calls below work with
  // this Shell and may read it.
  config_ = std::move(config);
  for (auto& plugin : plugins_) {
    auto r = plugin->setup(*this);
    if (!r.ok())
      return make_error(r.code(), "plugin " + std::string(plugin->name()) + ": " + r.message());
  }
  if (auto r = register_scheme_impl(std::string(kMainScheme)); !r.ok()) return r;
  // Runs after the plugin setups, so schemes they added are included. All schemes are in place
  // before the window is created, as its first page may already load from them.
  for (auto& [name, handler] : schemes_) {
    if (auto r = register_scheme_impl(name); !r.ok()) return r;
  }
  if (menu_builder_) {
    auto menu = menu_builder_(*this);
    if (!menu.ok()) return make_error(menu.code(), "menu: " + menu.message());
    if (auto r = set_menu_impl(*menu); !r.ok()) return r;
  }
  // From here on register_scheme() takes effect at once, which the setup hook can rely on. It also
  // means that a second build() is refused even when the window or the hook fails below.
  built_ = true;
  if (auto r = create_window_impl(config_.main_window, true); !r.ok()) return r;
  if (setup_) {
    auto r = setup_(*this);
    if (!r.ok()) return make_error(r.code(), "setup: " + r.message());
  }
  return {};
}

int Shell::run() { return run_impl(); }
void Shell::quit() { quit_impl(); }

void Shell::dispatch(std::function<void()> fn) {
  if (fn) dispatch_impl(std::move(fn));
}

bool Shell::on_ui_thread() const noexcept { return std::this_thread::get_id() == ui_thread_; }

Result<void> Shell::create_window(const WindowConfig& window) {
  assert(on_ui_thread());
  if (window.label.empty())
    return make_error(ErrorCode::kInvalidArgument, "create_window: empty label");
  if (has_window(window.label))
    return make_error(ErrorCode::kAlreadyExists, "create_window: window exists: " + window.label);
  if (window.width <= 0 || window.height <= 0)
    return make_error(ErrorCode::kInvalidArgument, "create_window: bad size for " + window.label);
  // The last argument marks the main window, so one created again under the main label is treated
  // as the main one.
  return create_window_impl(window, window.label == config_.main_window.label);
}

bool Shell::has_window(std::string_view label) const { return has_window_impl(label); }
std::vector<std::string> Shell::window_labels() const { return window_labels_impl(); }
std::optional<std::string> Shell::focused_window() const { return focused_window_impl(); }

// Returns from the calling method when the window is missing. It expands to several statements and
// takes its last semicolon from the caller, so it must stand alone in a method body and not under
// an if without braces.
#define TQ_REQUIRE_WINDOW(op, label) \
  assert(on_ui_thread());            \
  if (!has_window_impl(label))       \
  return make_error(ErrorCode::kNotFound, std::string(op) + ": no window " + std::string(label))

Result<void> Shell::show_window(std::string_view label) {
  TQ_REQUIRE_WINDOW("show_window", label);
  return show_window_impl(label);
}
Result<void> Shell::unminimize_window(std::string_view label) {
  TQ_REQUIRE_WINDOW("unminimize_window", label);
  return unminimize_window_impl(label);
}
Result<void> Shell::focus_window(std::string_view label) {
  TQ_REQUIRE_WINDOW("focus_window", label);
  return focus_window_impl(label);
}
Result<void> Shell::navigate(std::string_view label, std::string_view url) {
  TQ_REQUIRE_WINDOW("navigate", label);
  if (url.empty()) return make_error(ErrorCode::kInvalidArgument, "navigate: empty url");
  return navigate_impl(label, url);
}
Result<void> Shell::eval(std::string_view label, std::string_view script) {
  TQ_REQUIRE_WINDOW("eval", label);
  return eval_impl(label, script);
}
#undef TQ_REQUIRE_WINDOW

void Shell::emit(std::string_view event, json payload) {
  emit_json_text(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Sends to the main window only. The event "saved" with the payload {"n":1} becomes
// {"event":"saved","payload":{"n":1}}, so a payload that is not valid JSON would break the message
// for the bridge.
void Shell::emit_json_text(std::string_view event, std::string payload_json) {
  // The message the bridge parses: {"event":…,"payload":…}, the payload spliced in as written.
  const std::string message =
      "{\"event\":" +
      json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace) +
      ",\"payload\":" + payload_json + "}";
  // js_string() makes the whole message one quoted literal, so the page receives it as text to
  // parse and no part of it runs as script.
  std::string script = "__tqBridge.event(" + js_string(message) + ")";
  auto label = config_.main_window.label;
  // May be called from another thread, so the work is queued. The window is looked up when the
  // task runs, since it can close in between.
  dispatch([this, label, script = std::move(script)] {
    if (has_window_impl(label)) bridge_eval_impl(label, script).ignore_error();
  });
}

// Empty when the folder cannot be read or its path does not fit the buffer.
std::string Shell::cwd() const {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  return {};
}

Result<std::string> Shell::home_dir() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw, *out = nullptr;
  char buf[4096];
  // The error comes back as the result, not in errno, and a missing entry is a result of 0 with
  // out left null. The strings of the entry lie in buf, so the folder is copied before returning.
  const int rc = ::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out);
  if (rc == 0 && out && out->pw_dir && *out->pw_dir) return std::string(out->pw_dir);
  // Say why, so the callers' "no home dir: ..." texts carry the cause.
  const std::string why = rc != 0 ? std::generic_category().message(rc)
                          : !out  ? "no user entry for uid " + std::to_string(::getuid())
                                  : "the user entry has no home folder";
  return make_error(ErrorCode::kNotFound,
                    "HOME is not set and the user database gives none: " + why);
}

bool Shell::capability_allows(std::string_view command, std::string_view label,
                              std::string_view url) const {
  if (!config_.capability) return false;  // default deny
  return config_.capability(CapabilityQuery{command, label, url});
}

// A JSON string with only ASCII in it is also a JavaScript string literal, quotes included, so the
// result can be placed in a script as an argument.
std::string Shell::js_string(std::string_view text) {
  // ensure_ascii escapes every non-ASCII code point, U+2028/U+2029 included;
  // invalid UTF-8 becomes U+FFFD instead of throwing.
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string Shell::bridge_isolated_script() { return detail::kBridgeIsolatedJs; }
std::string Shell::bridge_page_script() { return detail::kBridgePageJs; }

namespace {
// The origin a window's bridge may speak for: the main origin, or the
// origin of the development URL when the main window loads one.
std::string allowed_origin(const Config& config) {
  const auto& url = config.main_window.url;
  if (url.empty()) return std::string(kMainOrigin);
  return url_origin(url);
}
}  // namespace

Shell::OpenTarget Shell::classify_open(std::string_view url) const {
  ParsedUrl u = parse_url_simple(url);
  // Tested before the browser case, because with an http development URL a docs page would satisfy
  // both. Other http and https pages, even of the same origin, go to the system browser, and a
  // scheme not named here opens nothing.
  if (url_origin(url) == allowed_origin(config_) && is_docs_path(u.path))
    return OpenTarget::kDocsWindow;
  if (u.scheme == "mailto" || ((u.scheme == "http" || u.scheme == "https") && !u.host.empty()))
    return OpenTarget::kSystemBrowser;
  return OpenTarget::kNothing;
}

bool Shell::main_window_keeps(std::string_view url) const {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  return url_origin(url) == allowed_origin(config_);
}

namespace {
bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}
}  // namespace

// Names the URLs that need an entry in frame_origins_ before the main window may load them: the
// shell's own scheme, and http or https on this machine with any port.
bool Shell::is_guarded_frame_url(std::string_view url) {
  ParsedUrl u = parse_url_simple(url);
  if (u.scheme == "tqapp") return true;
  return (u.scheme == "http" || u.scheme == "https") && is_loopback_host(u.host);
}

void Shell::allow_frame_origin(std::string_view origin) {
  std::string o = url_origin(origin);
  // Anything but a guarded origin is ignored without an error, so a caller cannot use this to
  // admit a remote site.
  if (o.empty() || !is_guarded_frame_url(o)) return;
  // The list is read in main_window_may_load() and may be changed from another thread, so both
  // take this lock. The search keeps repeated calls from adding duplicates.
  std::lock_guard<std::mutex> lock(frames_mu_);
  if (std::find(frame_origins_.begin(), frame_origins_.end(), o) == frame_origins_.end())
    frame_origins_.push_back(std::move(o));
}

// The window's own origin passes first. A guarded URL needs its exact origin in the list, port
// included, and everything else is refused.
bool Shell::main_window_may_load(std::string_view url) const {
  if (main_window_keeps(url)) return true;
  if (!is_guarded_frame_url(url)) return false;
  std::string o = url_origin(url);
  if (o.empty()) return false;
  std::lock_guard<std::mutex> lock(frames_mu_);
  return std::find(frame_origins_.begin(), frame_origins_.end(), o) != frame_origins_.end();
}

Result<void> Shell::open_docs_window(std::string_view url) {
  assert(on_ui_thread());
  if (classify_open(url) != OpenTarget::kDocsWindow)
    return make_error(ErrorCode::kInvalidArgument,
                      "open_docs_window: not a docs page: " + std::string(url));
  const std::string label(kDocsLabel);
  // There is at most one docs window: while it is open, a second request navigates it and brings
  // it forward instead of creating another.
  if (has_window_impl(label)) {
    if (auto r = navigate_impl(label, url); !r.ok()) return r;
    return focus_window_impl(label);
  }
  WindowConfig w;
  w.label = label;
  w.title = config_.product_name.empty() ? std::string("Docs") : config_.product_name + " Docs";
  w.width = 1000;
  w.height = 760;
  w.url = std::string(url);
  return create_window_impl(w, false);
}

void Shell::set_external_opener(std::function<Result<void>(const std::string&)> fn) {
  external_opener_ = std::move(fn);
}

Result<void> Shell::open_external(std::string_view url) {
  if (!external_opener_)
    return make_error(ErrorCode::kFailedPrecondition, "open_external: no opener plugin");
  return external_opener_(std::string(url));
}

void Shell::on_bridge_message(std::string_view label, std::string_view page_url,
                              std::string_view message) {
  assert(on_ui_thread());
  // Only the main window has a bridge, and only for its own origin. A message
  // from anywhere else is dropped unanswered: there is no page to answer.
  if (label != config_.main_window.label) return;
  if (url_origin(page_url) != allowed_origin(config_)) {
    std::fprintf(stderr, "shell: dropped a bridge message from %.*s\n",
                 static_cast<int>(page_url.size()), page_url.data());
    return;
  }
  // With exceptions off, broken JSON gives a discarded value, which is not an object and is
  // dropped by the next test. Without a whole-number id there is nothing to address an answer to.
  json m = json::parse(message, nullptr, false);
  if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer()) return;
  std::int64_t id = m["id"].get<std::int64_t>();
  Invocation inv;
  inv.window_label = std::string(label);
  inv.url = std::string(page_url);
  inv.args = json::object();
  // Arguments that are missing or not an object leave the empty object, so handlers can look up
  // keys without checking the type first.
  if (m.contains("args") && m["args"].is_object()) inv.args = std::move(m["args"]);
  if (m.contains("cmd") && m["cmd"].is_string()) inv.command = m["cmd"].get<std::string>();
  handle_invocation(std::move(inv), id);
}

// Wraps the message id in a Reply and chooses who answers. Names starting with "plugin:" need the
// capability and an entry in the table; all others go to command_handler_. From the creation of
// the Reply on, each way out of this method answers it or passes it on.
void Shell::handle_invocation(Invocation inv, std::int64_t id) {
  auto channel = std::make_shared<Reply::Channel>();
  channel->command = inv.command;
  std::string label = inv.window_label;
  auto gate = gate_;
  // The answer is queued even when the handler replies at once, so deliver_reply() runs as its own
  // task on the UI thread. The handler may thus answer from any thread and after this method has
  // returned.
  channel->sink = [this, gate, label, id](bool ok, std::string value) {
    gate->post(
        [this, label, id, ok, value = std::move(value)] { deliver_reply(label, id, ok, value); });
  };
  Reply reply(std::move(channel));
  // A reference into inv, which therefore must not be moved from while cmd is in use.
  const std::string& cmd = inv.command;

  try {
    if (cmd.rfind("plugin:", 0) == 0) {
      // Capability before lookup: a refused caller learns nothing about
      // which plugin commands exist.
      if (!capability_allows(cmd, inv.window_label, inv.url)) {
        std::move(reply).reject("command " + cmd + " not allowed on window " + inv.window_label);
        return;
      }
      auto it = plugin_commands_.find(cmd);
      if (it == plugin_commands_.end()) {
        std::move(reply).reject("unknown command: " + cmd);
        return;
      }
      // The plugin owns the reply from here and may keep it to answer later.
      it->second(*this, inv, std::move(reply));
      return;
    }
    // True means the handler took the command and the reply with it. After false, a reply that is
    // still open is refused as unknown, while one the handler has answered already is left alone.
    if (command_handler_ && command_handler_(inv, reply)) return;  // taken
    if (reply.pending()) std::move(reply).reject("unknown command: " + cmd);
  } catch (const std::exception& e) {
    // A plugin command that throws was given the reply beforehand, so this text is for throws that
    // leave it here, as from command_handler_.
    if (reply.pending()) std::move(reply).reject(cmd + ": internal error: " + e.what());
  } catch (...) {
    if (reply.pending()) std::move(reply).reject(cmd + ": internal error");
  }
}

// With id 7 and the value "x" the message is {"id":7,"ok":true,"value":"x"}. If the window has
// closed since the call, the answer is dropped.
void Shell::deliver_reply(const std::string& label, std::int64_t id, bool ok,
                          const std::string& value_text) {
  // value_text is one serialised JSON value (checked where it was made), so
  // the message is valid JSON; the whole message then goes through the one
  // escaper.
  std::string message = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
                        ",\"value\":" + value_text + "}";
  std::string script = "__tqBridge.reply(" + js_string(message) + ")";
  if (has_window_impl(label)) bridge_eval_impl(label, script).ignore_error();
}

void Shell::on_scheme_request(std::string_view scheme, SchemeRequest request,
                              SchemeResponder responder) {
  assert(on_ui_thread());
  try {
    if (scheme == kMainScheme) {
      ParsedUrl u = parse_url_simple(request.url);
      if (u.host != "localhost") {
        std::move(responder).respond({404, {}, "Not found"});
        return;
      }
      // Routes are tried in the order they were added and the first matching prefix wins, so a
      // longer prefix must be added before a shorter one that covers it. Assets are asked only
      // when no route matches.
      for (auto& [prefix, handler] : main_routes_) {
        if (u.path.rfind(prefix, 0) == 0) {
          handler(std::move(request), std::move(responder));
          return;
        }
      }
      if (!config_.assets) {
        std::move(responder).respond({404, {}, "Not found"});
        return;
      }
      auto asset =
          config_.assets(u.path.empty() ? std::string_view("/") : std::string_view(u.path));
      if (!asset) {
        std::move(responder).respond({404, {}, "Not found"});
        return;
      }
      SchemeResponse resp;
      resp.status = 200;
      // Each header is sent only when the asset states it, so an empty policy does not go out as
      // an empty header.
      if (!asset->mime.empty()) resp.headers.emplace_back("Content-Type", asset->mime);
      if (!asset->csp.empty()) resp.headers.emplace_back("Content-Security-Policy", asset->csp);
      resp.body = std::move(asset->body);
      std::move(responder).respond(std::move(resp));
      return;
    }
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) {
      std::move(responder).respond({404, {}, "Not found"});
      return;
    }
    // The handler owns the responder now and may answer after this method returns.
    it->second(std::move(request), std::move(responder));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: scheme %.*s handler failed: %s\n", static_cast<int>(scheme.size()),
                 scheme.data(), e.what());
    // Only a responder that was not passed on is answered here; one lost inside a handler sends
    // its own 500 when it is destroyed.
    if (responder.pending()) std::move(responder).respond({500, {}, "Internal error"});
  }
}

void Shell::on_menu_activated(const std::string& id) {
  assert(on_ui_thread());
  if (!menu_handler_) return;
  try {
    menu_handler_(*this, id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: menu handler failed on %s: %s\n", id.c_str(), e.what());
  }
}

namespace {
MenuItem item(const char* id, const char* text, const char* accel) {
  MenuItem m;
  m.id = id;
  m.text = text;
  m.accelerator = accel;
  return m;
}
MenuItem submenu(std::string_view id, const char* text) {
  MenuItem m = item("", text, "");
  // Set apart from item(), which takes a C string: a string_view need not end in a zero byte.
  m.id = std::string(id);
  m.submenu = true;
  return m;
}
}  // namespace

// build() does not use this menu by itself. It sets only what the menu builder returns, so a
// builder has to return this one or a changed copy. The submenus carry shared id constants, by
// which a builder can find them to add entries.
Menu Shell::default_menu() {
  Menu m;
  MenuItem file = submenu(kFileSubmenuId, "File");
  file.children.push_back(item("tq-shell-quit", "Quit", "CmdOrCtrl+Q"));
  MenuItem edit = submenu(kEditSubmenuId, "Edit");
  edit.children.push_back(item("tq-shell-undo", "Undo", "CmdOrCtrl+Z"));
  edit.children.push_back(item("tq-shell-redo", "Redo", "CmdOrCtrl+Shift+Z"));
  edit.children.push_back(item("tq-shell-sep-1", "", ""));
  edit.children.push_back(item("tq-shell-cut", "Cut", "CmdOrCtrl+X"));
  edit.children.push_back(item("tq-shell-copy", "Copy", "CmdOrCtrl+C"));
  edit.children.push_back(item("tq-shell-paste", "Paste", "CmdOrCtrl+V"));
  edit.children.push_back(item("tq-shell-select-all", "Select All", "CmdOrCtrl+A"));
  MenuItem window = submenu(kWindowSubmenuId, "Window");
  window.children.push_back(item("tq-shell-minimize", "Minimize", "CmdOrCtrl+M"));
  window.children.push_back(item("tq-shell-close", "Close Window", "CmdOrCtrl+W"));
  m.push_back(std::move(file));
  m.push_back(std::move(edit));
  m.push_back(std::move(window));
  return m;
}

}  // namespace tq::shell
