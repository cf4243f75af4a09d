/*
 * Wires the host onto the shell. assemble registers plugins, shared state, the tqapp scheme, the
 * command handler and the menu, and returns the configuration; setup is registered there as the
 * hook that connects deep links. One permission table serves both the command handler and the
 * capability check, unless the caller's options bring a table of their own for the handler.
 * Reading the configuration on a larger stack and raising the open file limit are separate steps
 * that touch no shell.
 */
#include "startup.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "agent_api.h"
#include "app_protocol.h"
#include "app_storage.h"
#include "deep_link.h"
#include "host_assets.h"
#include "menu.h"
#include "oauth.h"
#include "window_icons.h"
#include "tq/shell/plugins.h"

namespace tq::host {
namespace {

// Lives on the stack of generate_context_on_big_stack and holds only views of the two texts; the
// join before that function returns keeps all of it alive while the thread runs.
struct ConfigJob {
  std::string_view app_json;
  std::string_view permissions_json;
  std::optional<Result<AppContext>> result;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // An exception leaving a thread's start function would end the process, so it is turned into an
  // error result.
  try {
    job->result.emplace(generate_context_from(job->app_json, job->permissions_json));
  } catch (const std::exception& e) {
    job->result.emplace(make_error(ErrorCode::kInternal, e.what()));
  }
  return nullptr;
}

}  // namespace

Result<AppContext> generate_context_on_big_stack(std::string_view app_json,
                                                 std::string_view permissions_json) {
  ConfigJob job{app_json, permissions_json, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, so the message is made from
  // rc. The thread never ran in this case, and job.result is still empty.
  if (rc != 0) {
    return make_error(ErrorCode::kInternal,
                      std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  // The result may be read only after the join: before it, the thread could still be writing.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

unsigned long long raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    // Works on a copy so that a refused setrlimit leaves lim at the limit still in force. With a
    // soft limit of 1024 and a hard one of 4096, success returns 4096 and a refusal 1024.
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Some systems refuse an unlimited soft limit for open files; keep what there is then.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<unsigned long long>(lim.rlim_cur);
}

Result<void> setup(shell::Shell& shell) {
  shell::plugins::on_open_url(shell,
                              [&shell](const nlohmann::json& urls) { on_open_url(shell, urls); });
  // Only after the subscription, so a link arriving meanwhile is not lost.
  auto start = shell::plugins::deep_link_start_urls(shell);
  // Start URLs that cannot be read do not fail the start-up; the hook returns ok either way.
  if (start.ok() && !start->empty()) deliver_deep_link(shell, start->front());
  return ok_result();
}

Result<shell::Config> assemble(shell::Shell& shell, const AppContext& ctx, DispatchOptions options,
                               bool load_dev_url) {
  namespace P = shell::plugins;
  shell.add_plugin(P::single_instance([](shell::Shell& s, std::vector<std::string> argv,
                                         std::string cwd) { on_second_instance(s, argv, cwd); }));
  shell.add_plugin(P::deep_links(ctx.deep_link_schemes));
  shell.add_plugin(P::opener());
  shell.add_plugin(P::reveal());
  shell.add_plugin(P::dialog());
  shell.add_plugin(P::process());
  shell::UpdaterConfig updater;
  updater.endpoint = ctx.update_endpoint;
  updater.pubkey = ctx.update_pubkey;
  updater.current_version = ctx.version;
  shell.add_plugin(P::updater(std::move(updater)));
  shell.add_plugin(
      P::http(shell::HttpScope{ctx.permissions.http_allow(), ctx.permissions.http_deny()}));

  shell.manage(std::make_shared<AppRegistry>());
  shell.manage(std::make_shared<PendingDeepLink>());
  shell.manage(std::make_shared<AgentApi>());
  shell.manage(std::make_shared<OAuthListener>());
  shell.manage(std::make_shared<AppStorage>(app_storage_dir(ctx.identifier)));

  // Looked up after the manage calls above, which put these states in place, and captured by value
  // in the scheme handler.
  auto registry = shell.state<AppRegistry>();
  auto storage = shell.state<AppStorage>();
  auto scheme = shell.register_scheme(
      "tqapp", [registry, storage](shell::SchemeRequest request, shell::SchemeResponder responder) {
        // Storage gets the first look at a request; only when it returns nothing is the URL served
        // as an app file.
        auto stored = serve_app_storage_request(*registry, *storage, request.url, request.method,
                                                request.body);
        SchemeResponse r = stored ? std::move(*stored)
                                  : serve_app_request(*registry, request.url, builtin_scripts());
        std::move(responder).respond(
            shell::SchemeResponse{r.status, std::move(r.headers), std::move(r.body)});
      });
  if (!scheme.ok()) return scheme.error();

  // A copy, so the development origin added next does not change the caller's context.
  auto table = std::make_shared<PermissionTable>(ctx.permissions);
  if (load_dev_url) table->add_local_origin(url_origin(ctx.dev_url));
  // The options carry a plain pointer. The handler below therefore captures table as well, which
  // keeps the object alive for as long as the handler exists.
  if (options.permissions == nullptr) options.permissions = table.get();
  shell.set_command_handler(
      [&shell, options, table](const shell::Invocation& inv, shell::Reply& reply) {
        return dispatch_command(shell, inv, reply, options);
      });
  shell.set_menu(build_menu, on_menu_event);
  shell.set_setup(setup);

  shell::Config cfg;
  cfg.product_name = ctx.product_name;
  cfg.version = ctx.version;
  cfg.identifier = ctx.identifier;
  cfg.main_window.label = ctx.window.label;
  cfg.main_window.title = ctx.window.title;
  cfg.main_window.width = ctx.window.width;
  cfg.main_window.height = ctx.window.height;
  cfg.main_window.min_width = ctx.window.min_width;
  cfg.main_window.min_height = ctx.window.min_height;
  cfg.main_window.resizable = ctx.window.resizable;
  if (load_dev_url) cfg.main_window.url = ctx.dev_url;
  cfg.assets = main_asset_resolver(ctx.csp);
  cfg.window_icons = window_icon_pngs();
  cfg.capability = [table](const shell::CapabilityQuery& q) {
    return table->allows(q.command, q.window_label, q.url);
  };
  return cfg;
}

}  // namespace tq::host
