/*
 * Simulates a windowing shell in memory, so that commands, scheme requests and window operations
 * run without a display. Work enters a mutex-guarded queue through dispatch_impl and runs on
 * whichever thread pumps it, by run_pending, run_until or run_impl. A simulated page call goes
 * into the base class, and its reply comes back as a bridge script that is parsed and stored under
 * the call id. Window operations only edit records in a map. That map and the stored replies,
 * events and scripts have no lock, so they must be touched from the pumping thread alone.
 */
#include "tq/shell/headless.h"

#include "url_util.h"

namespace tq::shell {

namespace detail {
// Declared by hand and defined elsewhere, so the parameter type here has to match the definition
// or linking fails.
SchemeResponder make_responder(std::function<void(SchemeResponse)> sink);
}

HeadlessShell::HeadlessShell(std::vector<std::string> argv) : Shell(std::move(argv)) {}
HeadlessShell::~HeadlessShell() {
  // Answers posted by late workers are dropped with the shell.
  close_gate();
  // Tasks still queued are destroyed without being run. The lock is needed because another thread
  // may be inside dispatch_impl.
  std::lock_guard lock(mu_);
  tasks_.clear();
}

void HeadlessShell::dispatch_impl(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

// Takes the whole queue in one swap and runs it with the mutex released, so a task can post
// further work without deadlocking. Such work lands in the next batch: if two queued tasks each
// post one more, this call returns 2 and leaves two waiting.
int HeadlessShell::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
  }
  int n = 0;
  for (auto& t : batch) {
    t();
    ++n;
  }
  return n;
}

bool HeadlessShell::run_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    run_pending();
    if (pred()) return true;
    // The predicate is tested before sleeping, and again after each batch, because only a task
    // that ran on this thread is expected to change it. The deadline bounds the idle wait and does
    // not interrupt a running task.
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
      // run_pending takes the same mutex, so it must be released first. This last pump picks up a
      // task that arrived right at the deadline; with a zero timeout the queue is still pumped and
      // the predicate still tested twice.
      lock.unlock();
      run_pending();
      return pred();
    }
  }
}

int HeadlessShell::run_impl() {
  while (true) {
    std::function<void()> t;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quitting takes effect once the queue is empty, so tasks posted before quit_impl, and those
      // they post in turn, still run. Nothing resets the flag.
      if (tasks_.empty() && quit_) return 0;
      t = std::move(tasks_.front());
      tasks_.pop_front();
    }
    t();
  }
}

void HeadlessShell::quit_impl() {
  {
    // Setting the flag under the mutex prevents a lost wakeup: run_impl cannot be between testing
    // its condition and going to sleep.
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

Result<void> HeadlessShell::register_scheme_impl(const std::string&) { return {}; }

Result<void> HeadlessShell::create_window_impl(const WindowConfig& window, bool) {
  WindowState st;
  st.config = window;
  st.url = window.url.empty() ? std::string(kMainOrigin) + "/" : window.url;
  // Reusing a label replaces the whole record, so visibility, drag count and the other state
  // return to their defaults.
  windows_[window.label] = std::move(st);
  return {};
}

bool HeadlessShell::has_window_impl(std::string_view label) const {
  return windows_.count(label) > 0;
}

std::vector<std::string> HeadlessShell::window_labels_impl() const {
  std::vector<std::string> out;
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

std::optional<std::string> HeadlessShell::focused_window_impl() const {
  // set_focused accepts any label, so the window's existence is checked here.
  if (focused_.empty() || !windows_.count(focused_)) return std::nullopt;
  if (auto it = failing_.find(focused_); it != failing_.end() && it->second) return std::nullopt;
  return focused_;
}

// Leaves `it` pointing at the window's record in the calling function, or returns from that
// function early. An unknown label reports kNotFound even when it is marked as failing.
#define TQ_HEADLESS_WINDOW(label)                                                 \
  auto it = windows_.find(label);                                                 \
  if (it == windows_.end()) return make_error(ErrorCode::kNotFound, "no window"); \
  if (auto f = failing_.find(label); f != failing_.end() && f->second)            \
  return make_error(ErrorCode::kUnavailable, "window operation failed (test)")

Result<void> HeadlessShell::show_window_impl(std::string_view label) {
  TQ_HEADLESS_WINDOW(label);
  it->second.visible = true;
  return {};
}
Result<void> HeadlessShell::unminimize_window_impl(std::string_view label) {
  TQ_HEADLESS_WINDOW(label);
  it->second.minimized = false;
  return {};
}
Result<void> HeadlessShell::focus_window_impl(std::string_view label) {
  TQ_HEADLESS_WINDOW(label);
  focused_ = std::string(label);
  return {};
}
Result<void> HeadlessShell::navigate_impl(std::string_view label, std::string_view url) {
  TQ_HEADLESS_WINDOW(label);
  it->second.url = std::string(url);
  return {};
}
Result<void> HeadlessShell::eval_impl(std::string_view label, std::string_view script) {
  TQ_HEADLESS_WINDOW(label);
  scripts_.push_back({std::string(label), std::string(script)});
  return {};
}
Result<void> HeadlessShell::start_drag_impl(std::string_view label) {
  TQ_HEADLESS_WINDOW(label);
  ++it->second.drags;
  return {};
}
Result<void> HeadlessShell::toggle_maximize_impl(std::string_view label) {
  TQ_HEADLESS_WINDOW(label);
  it->second.maximized = !it->second.maximized;
  return {};
}
#undef TQ_HEADLESS_WINDOW

namespace {
// Reads the one string literal argument of "__tqBridge.<fn>(<literal>)",
// exactly as the page's bridge would receive it.
std::optional<nlohmann::ordered_json> bridge_argument(std::string_view script,
                                                      std::string_view fn) {
  std::string prefix = "__tqBridge." + std::string(fn) + "(";
  // Requiring the closing parenthesis also rules out a script that is just the prefix, so the
  // length computed below cannot wrap around.
  if (script.substr(0, prefix.size()) != prefix || script.empty() || script.back() != ')')
    return std::nullopt;
  auto literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  // Two parses are needed: the first undoes the string literal, the second reads the JSON text
  // inside it. For the argument "{\"id\":1}" the first yields {"id":1} as text and the second the
  // object. Both report bad input as a discarded value instead of throwing.
  json s = json::parse(literal, nullptr, false);
  if (!s.is_string()) return std::nullopt;
  auto m = nlohmann::ordered_json::parse(s.get<std::string>(), nullptr, false);
  if (m.is_discarded()) return std::nullopt;
  return m;
}
}  // namespace

Result<void> HeadlessShell::bridge_eval_impl(std::string_view label, std::string_view script) {
  if (auto m = bridge_argument(script, "reply")) {
    CallResult r;
    r.ok = (*m)["ok"].get<bool>();
    r.value_text = (*m)["value"].dump();
    r.value = json::parse(r.value_text);
    // For a failed call with value "no window", value_text keeps the JSON quotes while error holds
    // the bare text.
    if (!r.ok && r.value.is_string()) r.error = r.value.get<std::string>();
    results_[(*m)["id"].get<std::int64_t>()] = std::move(r);
    return {};
  }
  if (auto m = bridge_argument(script, "event")) {
    std::string text = (*m)["payload"].dump();
    // Braced initialisers are evaluated left to right, so the text is parsed before it is moved
    // away.
    events_.push_back(
        {std::string(label), (*m)["event"].get<std::string>(), json::parse(text), std::move(text)});
    return {};
  }
  return make_error(ErrorCode::kInvalidArgument, "headless: unexpected bridge script");
}

Result<void> HeadlessShell::set_menu_impl(const Menu& menu) {
  menu_ = menu;
  return {};
}

void HeadlessShell::pick_folder_impl(const std::string& title, const std::string& start_dir,
                                     std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  if (folder_dialog) answer = folder_dialog(json{{"title", title}, {"defaultPath", start_dir}});
  // The hook is asked at once, but the answer is posted, so `done` runs from a later pump and not
  // inside this call. Without a hook the answer equals a cancel.
  dispatch([done = std::move(done), answer] { done(answer); });
}

std::int64_t HeadlessShell::call(std::string command, json args, std::string label,
                                 std::string url) {
  std::int64_t id = next_id_++;
  json m = {{"id", id}, {"cmd", std::move(command)}, {"args", std::move(args)}};
  on_bridge_message(label, url, m.dump());
  return id;
}

void HeadlessShell::send_raw(std::string_view message, std::string label, std::string url) {
  on_bridge_message(label, url, message);
}

void HeadlessShell::set_window_flags(std::string_view label, bool visible, bool minimized) {
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.visible = visible;
    it->second.minimized = minimized;
  }
}

std::optional<HeadlessShell::CallResult> HeadlessShell::result(std::int64_t id) const {
  auto it = results_.find(id);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessShell::CallResult> HeadlessShell::invoke(std::string command, json args,
                                                               std::string label, std::string url,
                                                               std::chrono::milliseconds timeout) {
  auto id = call(std::move(command), std::move(args), std::move(label), std::move(url));
  // The return value can be ignored, since after a timeout the lookup finds no entry and yields
  // nullopt.
  run_until([&] { return results_.count(id) > 0; }, timeout);
  return result(id);
}

std::optional<SchemeResponse> HeadlessShell::request(std::string url, std::string method,
                                                     Headers headers, std::string body,
                                                     std::chrono::milliseconds timeout) {
  // Shared ownership keeps the slot alive for an answer that arrives after this function has timed
  // out. The slot needs no lock because it is written by a queued task, on the pumping thread.
  auto slot = std::make_shared<std::optional<SchemeResponse>>();
  auto responder = detail::make_responder([this, slot](SchemeResponse r) {
    dispatch_impl([slot, r = std::move(r)]() mutable { *slot = std::move(r); });
  });
  SchemeRequest req;
  // Copied, not moved, because the scheme is parsed from it below.
  req.url = url;
  req.method = std::move(method);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.window_label = std::string(kMainLabel);
  std::string scheme = parse_url_simple(url).scheme;
  on_scheme_request(scheme, std::move(req), std::move(responder));
  run_until([&] { return slot->has_value(); }, timeout);
  return *slot;
}

void HeadlessShell::set_focused(std::string label) { focused_ = std::move(label); }

std::vector<HeadlessShell::Event> HeadlessShell::events() const { return events_; }
std::vector<HeadlessShell::Script> HeadlessShell::scripts() const { return scripts_; }

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::fail_window_ops(std::string label, bool fail) {
  // The mark stays until it is set to false, and the window need not exist yet. bridge_eval_impl
  // and set_window_flags do not consult it.
  failing_[std::move(label)] = fail;
}

}  // namespace tq::shell
