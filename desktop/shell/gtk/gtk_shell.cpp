// The GTK 3 + WebKitGTK 4.1 backend: the only file that speaks WebKitGTK.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "gobject_ptr.h"
#include "tq/shell/gtk.h"
#include "url_util.h"

namespace tq::shell {

namespace detail {
SchemeResponder make_responder(std::function<void(SchemeResponse)> sink);
}

namespace {

// Creates `path` and its missing parents with mode 0700. WebKit would make
// its data folders 0755; ours hold cookies, local storage and IndexedDB.
bool make_private_dirs(const std::string& path) {
  std::string cur;
  size_t start = 0;
  while (start < path.size()) {
    auto p = path.find('/', start + 1);
    cur = path.substr(0, p);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (p == std::string::npos) break;
    start = p;
  }
  ::chmod(path.c_str(), 0700);
  return true;
}

std::string xdg_dir(const char* env, const char* fallback) {
  if (const char* v = std::getenv(env); v && *v == '/') return v;
  auto home = Shell::home_dir();
  return (home.ok() ? *home : std::string("/tmp")) + "/" + fallback;
}

// "CmdOrCtrl+[" -> key and modifiers.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  size_t start = 0;
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    // A trailing "+" is the key itself ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string::npos;
    std::string part =
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      if (part.size() == 1)
        key = gdk_unicode_to_keyval(g_unichar_tolower(static_cast<unsigned char>(part[0])));
      else
        key = gdk_keyval_from_name(part.c_str());
      return key != 0 && key != GDK_KEY_VoidSymbol;
    }
    std::string m = part;
    for (auto& c : m) c = static_cast<char>(g_ascii_tolower(c));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control")
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    else if (m == "shift")
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    else if (m == "alt" || m == "option")
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
      mods = GdkModifierType(mods | GDK_SUPER_MASK);
    else
      return false;
    start = plus + 1;
  }
  return false;
}

// Whether a WebKit helper process of this process whose name starts with
// `name` is still running. The kernel keeps the first 15 bytes of a name
// ("WebKitWebProces", "WebKitNetworkPr").
bool helper_running(std::string_view name) {
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == me && state != "Z" && line.compare(open + 1, name.size(), name) == 0) return true;
  }
  return false;
}

// Runs the main loop until no helper named `name` runs, or until `give_up`.
void wait_for_helpers(std::string_view name, gint64 give_up) {
  do {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (!helper_running(name)) return;
    g_usleep(10 * 1000);
  } while (g_get_monotonic_time() < give_up);
}

class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv, std::vector<std::string> args) : Shell(std::move(args)) {
    gtk_init(&argc, &argv);
    for (const auto& a : this->argv())
      if (a == "--automation") automation_ = true;
  }

  ~GtkShell() override {
    end_web_session();
    close_gate();
  }

 protected:
  void dispatch_impl(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  int run_impl() override {
    gtk_main();
    return 0;
  }

  // WebKit's network process holds the pages' storage (localStorage among it)
  // and writes the last changes to disk a moment later; a page's own process
  // may still be handing it the page's last change. Closing every view lets
  // the page processes end, dropping the context then ends the data session,
  // and the network process ends once it has written everything. Waiting for
  // both (a few seconds at most) means the changes are on disk when the
  // program exits, so a process group ended right after it (a session or
  // service manager stopping it) loses nothing.
  void end_web_session() {
    std::vector<GtkWindow*> open;
    for (auto& [label, w] : windows_) open.push_back(w.window);
    for (auto* w : open) gtk_widget_destroy(GTK_WIDGET(w));
    windows_.clear();
    const gint64 give_up = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    wait_for_helpers("WebKitWebProces", give_up);
    context_.reset();
    wait_for_helpers("WebKitNetwork", give_up + 2 * G_USEC_PER_SEC);
  }

  void quit_impl() override {
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  Result<void> register_scheme_impl(const std::string& scheme) override {
    ensure_context();
    auto* sm = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
    auto* data = new SchemeData{this, scheme};
    webkit_web_context_register_uri_scheme(
        context_.get(), scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer user) {
          auto* d = static_cast<SchemeData*>(user);
          d->self->handle_scheme(d->scheme, request);
        },
        data, [](gpointer p) { delete static_cast<SchemeData*>(p); });
    return {};
  }

  Result<void> create_window_impl(const WindowConfig& cfg, bool main) override {
    ensure_context();
    Window w;
    w.label = cfg.label;
    w.bridge = main;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w.window = GTK_WINDOW(window);
    gtk_window_set_title(w.window, cfg.title.c_str());
    if (GList* icons = icon_list()) {
      gtk_window_set_icon_list(w.window, icons);
      g_list_free_full(icons, g_object_unref);
    }
    gtk_window_set_default_size(w.window, cfg.width, cfg.height);
    gtk_window_set_resizable(w.window, cfg.resizable);
    if (cfg.min_width > 0 || cfg.min_height > 0) {
      GdkGeometry g{};
      g.min_width = cfg.min_width;
      g.min_height = cfg.min_height;
      gtk_window_set_geometry_hints(w.window, nullptr, &g, GDK_HINT_MIN_SIZE);
    }

    auto ucm = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (main) install_bridge(ucm.get(), cfg);
    // The view takes its own reference to the content manager.
    GtkWidget* view = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", ucm.get(),
        "is-controlled-by-automation", main && automation_ ? TRUE : FALSE, nullptr));
    w.view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("TQ_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // A page left for another is dropped, not frozen in the back/forward
    // cache: a frozen page keeps its open IndexedDB transactions, and every
    // later page's transactions on the same database wait behind them.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Page console lines on standard output, for debugging and test logs.
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, std::getenv("TQ_SHELL_CONSOLE") != nullptr);
    // Stand-in camera and microphone, so tests on machines without devices
    // reach the permission request that a real device would raise.
    if (std::getenv("TQ_SHELL_MOCK_CAPTURE"))
      webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto accel = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(w.window, accel.get());  // the window keeps a reference
    w.accel = accel.get();
    if (!menu_.empty()) gtk_box_pack_start(GTK_BOX(box), build_menubar(w.accel), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    auto* label_copy = g_strdup(cfg.label.c_str());
    g_object_set_data_full(G_OBJECT(window), "tq-label", label_copy, g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* wid, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       std::string label =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(wid), "tq-label"));
                       s->windows_.erase(label);
                       // Closing the main window ends the program.
                       if (label == s->config().main_window.label && gtk_main_level() > 0)
                         gtk_main_quit();
                     }),
                     this);
    // A script's window.close() and the automation driver's session end.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }),
                     nullptr);

    // window.open and links with a target: WebKit would make a view related
    // to this one, sharing its content manager and so the bridge. We make
    // our own windows instead (see open_requested) and give WebKit none.
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // No page of the program uses a camera, a microphone or any other device
    // or permission, and app frames must never reach one: every request is
    // refused at once, whichever frame asked.
    g_signal_connect(
        view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
          webkit_permission_request_deny(request);
          return TRUE;
        }),
        nullptr);
    if (!main) {
      // The docs window is named after the page it shows.
      g_signal_connect(
          view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
            const gchar* title = webkit_web_view_get_title(v);
            if (title && *title)
              gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))), title);
          }),
          nullptr);
    }

    std::string url = cfg.url.empty() ? std::string(kMainOrigin) + "/" : cfg.url;
    windows_[cfg.label] = w;
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  }

  bool has_window_impl(std::string_view label) const override {
    return windows_.count(std::string(label)) > 0;
  }

  std::vector<std::string> window_labels_impl() const override {
    std::vector<std::string> out;
    for (auto& [k, v] : windows_) out.push_back(k);
    return out;
  }

  std::optional<std::string> focused_window_impl() const override {
    for (auto& [k, w] : windows_)
      if (gtk_window_is_active(w.window)) return k;
    return std::nullopt;
  }

  Result<void> show_window_impl(std::string_view label) override {
    auto* w = find(label);
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
  }
  Result<void> unminimize_window_impl(std::string_view label) override {
    gtk_window_deiconify(find(label)->window);
    return {};
  }
  Result<void> focus_window_impl(std::string_view label) override {
    gtk_window_present(find(label)->window);
    return {};
  }
  Result<void> navigate_impl(std::string_view label, std::string_view url) override {
    webkit_web_view_load_uri(find(label)->view, std::string(url).c_str());
    return {};
  }
  Result<void> eval_impl(std::string_view label, std::string_view script) override {
    webkit_web_view_evaluate_javascript(find(label)->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }
  Result<void> bridge_eval_impl(std::string_view label, std::string_view script) override {
    auto* w = find(label);
    if (!w->bridge) return make_error(ErrorCode::kFailedPrecondition, "window has no bridge");
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    return {};
  }

  Result<void> set_menu_impl(const Menu& menu) override {
    for (const auto& top : menu) {
      for (const auto& item : top.children) {
        guint key;
        GdkModifierType mods;
        if (!item.accelerator.empty() && !parse_accelerator(item.accelerator, key, mods))
          return make_error(ErrorCode::kInvalidArgument,
                            "bad accelerator for " + item.id + ": " + item.accelerator);
      }
    }
    menu_ = menu;
    return {};
  }

  Result<void> start_drag_impl(std::string_view label) override {
    auto* w = find(label);
    if (!w) return make_error(ErrorCode::kNotFound, "no window");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  Result<void> toggle_maximize_impl(std::string_view label) override {
    auto* w = find(label);
    if (!w) return make_error(ErrorCode::kNotFound, "no window");
    if (gtk_window_is_maximized(w->window))
      gtk_window_unmaximize(w->window);
    else
      gtk_window_maximize(w->window);
    return {};
  }

  void pick_folder_impl(const std::string& title, const std::string& start_dir,
                        std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = nullptr;
    if (auto it = windows_.find(config().main_window.label); it != windows_.end())
      parent = it->second.window;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (!start_dir.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_dir.c_str());
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(p);
          std::optional<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              out = name;
              g_free(name);
            }
          }
          auto done = std::move(*f);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (done) done(out);
        }),
        cb,
        [](gpointer p, GClosure*) {
          auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(p);
          // Closed without an answer (window destroyed): cancel.
          if (*f) (*f)(std::nullopt);
          delete f;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

 private:
  struct Window {
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK (toplevel)
    WebKitWebView* view = nullptr;
    GtkAccelGroup* accel = nullptr;
    bool bridge = false;
  };
  struct SchemeData {
    GtkShell* self;
    std::string scheme;
  };

  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;  // base class checked existence
  }

  void ensure_context() {
    if (context_) return;
    std::string id = config().identifier.empty() ? "tovrin" : config().identifier;
    std::string data = xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + id;
    std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + id;
    if (!make_private_dirs(data) || !make_private_dirs(cache))
      std::fprintf(stderr, "shell: cannot create the data folders %s, %s\n", data.c_str(),
                   cache.c_str());
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context_ = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started),
                       this);
    }
  }

  void install_bridge(WebKitUserContentManager* ucm, const WindowConfig& cfg) {
    std::string origin = cfg.url.empty() ? std::string(kMainOrigin) : url_origin(cfg.url);
    std::string pattern = origin + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    // The handler exists only in the isolated world; the page and its frames
    // cannot see it. Both scripts go to the top frame of the main origin only.
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, kBridgeHandler,
                                                                         kBridgeWorld);
    g_signal_connect(ucm, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_bridge_script_message), this);
    WebKitUserScript* iso = webkit_user_script_new_for_world(
        bridge_isolated_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, iso);
    webkit_user_script_unref(iso);
    WebKitUserScript* page =
        webkit_user_script_new(bridge_page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_script_unref(page);
    bridge_ucm_ = ucm;
  }

  static void on_bridge_script_message(WebKitUserContentManager* ucm,
                                       WebKitJavascriptResult* result, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    for (auto& [label, w] : self->windows_) {
      if (!w.bridge || webkit_web_view_get_user_content_manager(w.view) != ucm) continue;
      const gchar* uri = webkit_web_view_get_uri(w.view);
      self->on_bridge_message(label, uri ? uri : "", message);
      return;
    }
  }

  // A page asked for a new window: docs pages of the main origin get the docs
  // window, web and mail links the system browser, anything else nothing.
  void open_requested(const std::string& url) {
    Result<void> r;
    switch (classify_open(url)) {
      case OpenTarget::kDocsWindow: r = open_docs_window(url); break;
      case OpenTarget::kSystemBrowser: r = open_external(url); break;
      case OpenTarget::kNothing:
        std::fprintf(stderr, "shell: ignored a request to open %s\n", url.c_str());
        return;
    }
    if (!r.ok())
      std::fprintf(stderr, "shell: cannot open %s: %s\n", url.c_str(), r.message().c_str());
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri) static_cast<GtkShell*>(p)->open_requested(uri);
    return nullptr;
  }

  // Keeps each window on what it is for. The main window's top frame stays
  // on its origin; a link elsewhere goes to the system browser. The docs
  // window moves between docs pages only. Frames inside the main window load
  // what its content security policy lets them, and on app hosts and
  // loopback only the origins the page framed.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer p) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* self = static_cast<GtkShell*>(p);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = raw ? raw : "";
    std::string label = self->label_of(view);
    if (label.empty()) return FALSE;
    const bool main = label == self->config().main_window.label;
    const OpenTarget target = self->classify_open(url);
    // App hosts and loopback are where frames live; there a frame may load
    // only an origin the page gave a frame (an app's host, a preview's
    // launch port), never another local service or another app. Such a
    // refusal goes nowhere: it is no link for the system browser.
    const bool guarded = main && is_guarded_frame_url(url);
    bool keep;
    if (guarded)
      keep = self->main_window_may_load(url);
    else if (main)
      keep = target != OpenTarget::kSystemBrowser || self->main_window_keeps(url);
    else
      keep = target == OpenTarget::kDocsWindow;
    if (keep) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (guarded || target == OpenTarget::kNothing)
      std::fprintf(stderr, "shell: window %s stays off %s\n", label.c_str(), url.c_str());
    else
      self->open_requested(url);
    return TRUE;
  }

  std::string label_of(WebKitWebView* view) const {
    for (auto& [label, w] : windows_)
      if (w.view == view) return label;
    return {};
  }

  void handle_scheme(const std::string& scheme, WebKitURISchemeRequest* raw) {
    auto request = GObjectPtr<WebKitURISchemeRequest>::ref(raw);
    SchemeRequest req;
    req.url = webkit_uri_scheme_request_get_uri(raw);
    const gchar* method = webkit_uri_scheme_request_get_http_method(raw);
    req.method = method ? method : "GET";
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(raw)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer out) {
            static_cast<Headers*>(out)->emplace_back(name, value);
          },
          &req.headers);
    }
    if (auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(raw))) {
      char buf[65536];
      gssize n;
      while ((n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr)) > 0)
        req.body.append(buf, static_cast<size_t>(n));
    }
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(raw))
      req.window_label = label_of(v);
    auto responder = detail::make_responder([this, request](SchemeResponse resp) {
      dispatch([request, resp = std::move(resp)] { finish(request.get(), resp); });
    });
    on_scheme_request(scheme, std::move(req), std::move(responder));
  }

  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& resp) {
    GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resp.body.size())));
    const char* reason = soup_status_get_phrase(static_cast<guint>(resp.status));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp.status), reason);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : resp.headers) {
      if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response.get(), v.c_str());
      }
      soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  GtkWidget* build_menubar(GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& top : menu_)
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(top, accel));
    return bar;
  }

  GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accel) {
    if (item.text.empty() && item.children.empty() && !item.submenu)
      return gtk_separator_menu_item_new();
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.submenu || !item.children.empty()) {
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      for (const auto& c : item.children)
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_item(c, accel));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      return w;
    }
    guint key;
    GdkModifierType mods;
    if (!item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods)) {
      // The default editing items only show their keys: the webview handles
      // those keys itself, and a page's own handlers (an editor's undo
      // history) must see them first. Everything else, the window items and
      // the host's included, is bound: no one else answers Ctrl+W.
      static const std::set<std::string> kWindowItems = {"tq-shell-quit", "tq-shell-minimize",
                                                         "tq-shell-close"};
      bool label_only = item.id.rfind("tq-shell-", 0) == 0 && !kWindowItems.count(item.id);
      if (label_only) {
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child && GTK_IS_ACCEL_LABEL(child))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
      } else {
        gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    g_object_set_data_full(G_OBJECT(w), "tq-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       std::string id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tq-id"));
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(mi));
                       static_cast<GtkShell*>(self)->menu_activated(id, top);
                     }),
                     this);
    return w;
  }

  void menu_activated(const std::string& id, GtkWidget*) {
    // The default items do their own job, then the host hears of them too.
    WebKitWebView* view = nullptr;
    GtkWindow* window = nullptr;
    for (auto& [label, w] : windows_) {
      if (gtk_window_is_active(w.window)) {
        view = w.view;
        window = w.window;
      }
    }
    if (!view) {
      if (auto it = windows_.find(config().main_window.label); it != windows_.end()) {
        view = it->second.view;
        window = it->second.window;
      }
    }
    static const std::map<std::string, const char*> editing = {
        {"tq-shell-undo", WEBKIT_EDITING_COMMAND_UNDO},
        {"tq-shell-redo", WEBKIT_EDITING_COMMAND_REDO},
        {"tq-shell-cut", WEBKIT_EDITING_COMMAND_CUT},
        {"tq-shell-copy", WEBKIT_EDITING_COMMAND_COPY},
        {"tq-shell-paste", WEBKIT_EDITING_COMMAND_PASTE},
        {"tq-shell-select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = editing.find(id); it != editing.end() && view)
      webkit_web_view_execute_editing_command(view, it->second);
    else if (id == "tq-shell-quit")
      gtk_main_quit();
    else if (id == "tq-shell-minimize" && window)
      gtk_window_iconify(window);
    else if (id == "tq-shell-close" && window)
      gtk_window_close(window);
    on_menu_activated(id);
  }

  // Downloads the page starts land in ~/Downloads under a name that does
  // not exist yet: an existing file is never overwritten. They are the
  // person's recovery key, an agent seat's credential or the plain text of an
  // end-to-end encrypted file, so only the owner may read them (0600).
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
    // The file is made 0600 before anything is written to it; should the
    // webview put its own file in its place, that one is made private as soon
    // as it exists, and again at the end.
    g_signal_connect(
        download, "created-destination",
        G_CALLBACK(+[](WebKitDownload*, const gchar* dest, gpointer) { make_private(dest); }),
        nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer s) {
                       auto* shell = static_cast<GtkShell*>(s);
                       if (const gchar* dest = webkit_download_get_destination(d)) {
                         make_private(dest);
                         shell->reserved_.erase(dest);
                       }
                     }),
                     self);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* e, gpointer) {
                       std::fprintf(stderr, "shell: download failed: %s\n", e ? e->message : "?");
                       (void)d;
                     }),
                     nullptr);
  }

  static void make_private(const gchar* uri) {
    if (!uri) return;
    gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
    if (!path) return;
    if (::chmod(path, 0600) != 0 && errno != ENOENT)
      std::fprintf(stderr, "shell: chmod %s: %s\n", path, std::strerror(errno));
    g_free(path);
  }

  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested,
                                        gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    auto home = home_dir();
    std::string dir = (home.ok() ? *home : std::string("/tmp")) + "/Downloads";
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // Only the last component of the page's suggestion is used: it cannot
    // name a file outside the Downloads folder.
    std::string name = suggested && *suggested ? suggested : "download";
    if (auto slash = name.find_last_of('/'); slash != std::string::npos)
      name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "download";
    std::string stem = name, ext;
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
    // The file is created here, exclusively and 0600, which also claims the
    // name; the download then writes into this empty file of ours.
    std::string path = dir + "/" + name;
    for (int i = 1;; ++i) {
      if (!self->reserved_.count(uri_of(path))) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
          ::close(fd);
          break;
        }
        if (errno != EEXIST) {
          std::fprintf(stderr, "shell: download to %s: %s\n", path.c_str(), std::strerror(errno));
          webkit_download_cancel(download);
          return TRUE;
        }
      }
      path = dir + "/" + stem + " (" + std::to_string(i) + ")" + ext;
    }
    std::string uri = uri_of(path);
    self->reserved_.insert(uri);
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.c_str());
    return TRUE;
  }

  // The configured icon PNGs as pixbufs (the caller frees the list); a file
  // that does not decode is left out.
  GList* icon_list() {
    GList* list = nullptr;
    for (std::string_view png : config().window_icons) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) break;
      GError* err = nullptr;
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                  &err) &&
          gdk_pixbuf_loader_close(loader, &err)) {
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
          list = g_list_append(list, g_object_ref(pb));
      } else {
        std::fprintf(stderr, "shell: window icon: %s\n", err ? err->message : "not a PNG");
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      if (err) g_error_free(err);
      g_object_unref(loader);
    }
    return list;
  }

  static std::string uri_of(const std::string& path) {
    gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = u ? u : "";
    g_free(u);
    return out;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config().product_name.c_str());
    int major = 0, minor = 0, micro = 0;
    std::sscanf(self->config().version.c_str(), "%d.%d.%d", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                       auto* shell = static_cast<GtkShell*>(s);
                       auto it = shell->windows_.find(shell->config().main_window.label);
                       return it == shell->windows_.end() ? nullptr : it->second.view;
                     }),
                     self);
  }

  bool automation_ = false;
  GObjectPtr<WebKitWebContext> context_;
  WebKitUserContentManager* bridge_ucm_ = nullptr;  // owned by the main view
  Menu menu_;
  std::map<std::string, Window> windows_;
  std::set<std::string> reserved_;  // download destinations in use
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return std::unique_ptr<Shell>(new GtkShell(argc, argv, std::move(args)));
}

}  // namespace tq::shell
