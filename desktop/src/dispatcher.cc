/*
 * Takes a command call from the shell to its answer. A call passes the name lookup, the permission
 * check and the argument check in that order, and then its body runs and the result or error goes
 * into the reply. Awaiting a sign-in is the exception: it moves the reply into a task that answers
 * later. Bodies share long-lived objects through the shell's managed state, which must be
 * registered before they run.
 */
#include "dispatcher.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "agent_api.h"
#include "app_protocol.h"
#include "app_storage.h"
#include "app_stub.h"
#include "commands.h"
#include "deep_link.h"
#include "fs_commands.h"

namespace tq::host {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Relies on check_arguments having run: at() and get() throw on a missing key or a wrong type,
// which would surface as an internal error instead of a text naming the key.
std::string text_arg(const json& args, std::string_view key) {
  return args.at(std::string(key)).get<std::string>();
}

// Absent and null both give nothing, while an empty text is still a value.
std::optional<std::string> optional_text_arg(const json& args, std::string_view key) {
  const auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

Result<fs::path> home_path() {
  auto home = shell::Shell::home_dir();
  if (!home.ok()) return home.error();
  return fs::path(*home);
}

// A command without a result still has to answer, so success becomes JSON null.
Result<ordered_json> null_or(Result<void> r) {
  if (!r.ok()) return r.error();
  return ordered_json(nullptr);
}

// The returned pointer shares ownership. Where a caller dereferences it directly in a call, the
// temporary keeps the object alive until that call returns.
template <class T>
std::shared_ptr<T> state_of(shell::Shell& shell) {
  auto s = shell.state<T>();
  if (!s) {
    // Start-up registers all four states before any command can arrive, so
    // this is a wiring fault, reported rather than crashed on.
    throw std::logic_error("managed state missing");
  }
  return s;
}

}  // namespace

// Writes compact JSON. Bytes that are not valid UTF-8, which file contents or names may hold, are
// replaced by U+FFFD, where the default handler would throw and lose the whole answer.
std::string serialize_result(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Expects arguments that have passed check_arguments for this same command. Expected failures come
// back as errors; exceptions may also escape and are turned into a rejection by dispatch_command.
Result<ordered_json> run_command_body(shell::Shell& shell, const CommandInfo& cmd,
                                      const json& args) {
  switch (cmd.id) {
    case CommandId::kFsList: {
      auto entries = fs_list(text_arg(args, "base"));
      if (!entries.ok()) return entries.error();
      // Created as an array explicitly, since a default JSON value is null and an empty listing
      // must answer [].
      ordered_json out = ordered_json::array();
      for (const auto& e : *entries) {
        ordered_json rec = ordered_json::object();
        rec["path"] = e.path;
        rec["size"] = e.size;
        out.push_back(std::move(rec));
      }
      return out;
    }
    case CommandId::kFsRead: {
      auto text = fs_read(text_arg(args, "base"), text_arg(args, "path"));
      if (!text.ok()) return text.error();
      return ordered_json(std::move(*text));
    }
    case CommandId::kFsReadBytes: {
      auto b64 = fs_read_bytes(text_arg(args, "base"), text_arg(args, "path"));
      if (!b64.ok()) return b64.error();
      return ordered_json(std::move(*b64));
    }
    case CommandId::kFsWrite:
      return null_or(
          fs_write(text_arg(args, "base"), text_arg(args, "path"), text_arg(args, "content")));
    case CommandId::kFsWriteBytes:
      return null_or(fs_write_bytes(text_arg(args, "base"), text_arg(args, "path"),
                                    text_arg(args, "contentB64")));
    case CommandId::kFsDelete:
      return null_or(fs_delete(text_arg(args, "base"), text_arg(args, "path")));
    case CommandId::kRegisterApp: {
      const std::string host = text_arg(args, "host");
      RegisteredApp app{fs::path(text_arg(args, "dir")), text_arg(args, "app"),
                        text_arg(args, "version"), optional_text_arg(args, "csp")};
      // Validation has to come before the registry and the frame origin are touched, so a refused
      // registration changes neither. It also reads fields of app, which is moved away on the next
      // line.
      if (auto v = validate_registration(app.app, app.version, app.csp); !v.ok()) return v.error();
      state_of<AppRegistry>(shell)->register_app(host, std::move(app));
      // The app's frame may now load its own host, and only frames the page made reach it.
      shell.allow_frame_origin("tqapp://" + host);
      return ordered_json(nullptr);
    }
    case CommandId::kAllowFrame: {
      // A preview frame of the gallery lives on a loopback port of its own;
      // the page names that origin before it frames it, and only it.
      const std::string origin = text_arg(args, "origin");
      if (!is_preview_origin(origin))
        return make_error(ErrorCode::kInvalidArgument,
                          "tq_allow_frame: origin must be http://localhost:<port> or "
                          "http://127.0.0.1:<port>");
      shell.allow_frame_origin(origin);
      return ordered_json(nullptr);
    }
    case CommandId::kAppStorageRemove:
      return null_or(state_of<AppStorage>(shell)->remove(text_arg(args, "host")));
    case CommandId::kAppStubCreate:
      return make_error(ErrorCode::kFailedPrecondition, std::string(kLaunchersUnsupported));
    case CommandId::kAppStubRemove:
      // The home lookup is handed over as a Result, so a failure to find it is left to the callee
      // instead of ending the command here.
      return null_or(app_stub_remove(home_path(), text_arg(args, "path")));
    case CommandId::kAppStubList: {
      ordered_json out = ordered_json::array();
      for (const auto& r : app_stub_list(home_path())) {
        ordered_json rec = ordered_json::object();
        rec["path"] = r.path;
        rec["label"] = r.label;
        rec["url"] = r.url;
        rec["workspace_id"] = r.workspace_id;
        rec["app_name"] = r.app_name;
        out.push_back(std::move(rec));
      }
      return out;
    }
    case CommandId::kTakePendingDeepLink: {
      // Taking clears the stored link, so a second call gets null unless another link has arrived
      // in between.
      auto link = state_of<PendingDeepLink>(shell)->take();
      if (!link) return ordered_json(nullptr);
      return ordered_json(std::move(*link));
    }
    case CommandId::kOAuthListen: {
      auto info = oauth_listen(*state_of<OAuthListener>(shell));
      if (!info.ok()) return info.error();
      ordered_json out = ordered_json::object();
      out["port"] = info->port;
      out["state"] = info->state;
      return out;
    }
    case CommandId::kOAuthCancel:
      oauth_cancel(*state_of<OAuthListener>(shell));
      return ordered_json(nullptr);
    case CommandId::kAgentEnable: {
      auto endpoint = agent_enable(*state_of<AgentApi>(shell), agent_env_for(shell));
      if (!endpoint.ok()) return endpoint.error();
      ordered_json out = ordered_json::object();
      out["port"] = endpoint->port;
      out["token"] = endpoint->token;
      return out;
    }
    case CommandId::kAgentDisable:
      agent_disable(*state_of<AgentApi>(shell), agent_env_for(shell));
      return ordered_json(nullptr);
    case CommandId::kAgentStatus: return agent_status(*state_of<AgentApi>(shell));
    case CommandId::kAgentRespond: {
      std::optional<json> data;
      // An explicit null is treated like a missing key. Other values, including false, 0 and an
      // empty text, are passed on as data.
      if (auto it = args.find("data"); it != args.end() && !it->is_null()) data = *it;
      agent_respond(*state_of<AgentApi>(shell), args.at("id").get<uint64_t>(),
                    args.at("ok").get<bool>(), std::move(data), optional_text_arg(args, "error"));
      return ordered_json(nullptr);
    }
    case CommandId::kOAuthAwait: break;  // answered asynchronously by the dispatcher
  }
  // Reached for kOAuthAwait when a caller bypasses dispatch_command, which branches off before
  // calling this function.
  return make_error(ErrorCode::kInternal, std::string(cmd.name) + ": no synchronous body");
}

namespace {

// The page gets just the message of a failure; the error code is dropped here. Either path uses
// the reply up, so callers must not answer again.
void answer(shell::Reply& reply, Result<ordered_json> result) {
  if (!result.ok()) {
    std::move(reply).reject(result.message());
    return;
  }
  // Sent as text so records keep their field order on the way to the page.
  std::move(reply).resolve_json_text(serialize_result(*result));
}

// Answers at once when no sign-in is pending. Otherwise the reply is moved out of the caller's
// hands and the waiting task answers it with {token} or the error text.
void start_sign_in_await(shell::Shell& shell, shell::Reply& reply, const DispatchOptions& options) {
  auto pending = oauth_take(*state_of<OAuthListener>(shell));
  if (!pending) {
    std::move(reply).reject("no sign-in in progress");
    return;
  }
  // Copied before pending is moved into the task's state, because the failure path below still
  // needs the flag.
  auto stop = pending->stop;
  // The reply stays shared with this frame until the waiting task runs: a
  // task that never starts drops its copy, and the reply must still carry
  // the reason rather than the shell's bare "no reply".
  auto held = std::make_shared<shell::Reply>(std::move(reply));
  // Held by shared pointer so that the lambda can be copied. Its copies share one sign-in and one
  // reply, and the wait moves the sign-in out, so the task may run once only.
  auto sign_in = std::make_shared<PendingSignIn>(std::move(*pending));
  auto wait = [sign_in, held, timeout = options.sign_in_timeout] {
    auto token = oauth_wait(std::move(*sign_in), timeout);
    if (!token.ok()) {
      std::move(*held).reject(token.message());
      return;
    }
    ordered_json out = ordered_json::object();
    out["token"] = std::move(*token);
    answer(*held, out);
  };
  try {
    if (options.start_thread) {
      options.start_thread(wait);
    } else {
      // Detached because destroying a joinable std::thread ends the program, and waiting for it
      // here would block the dispatcher for as long as the sign-in takes.
      std::thread(wait).detach();
    }
  } catch (const std::system_error& e) {
    // The waiting task could not start; the listener has no one to report
    // to, so it is stopped.
    stop->store(true, std::memory_order_relaxed);
    // The pending test avoids a second answer if the task managed to reply before the exception
    // came.
    if (held->pending()) std::move(*held).reject(std::string("join error: ") + e.what());
  }
}

}  // namespace

// Returns false just for an unknown name and leaves the reply untouched then. With true, the reply
// has been answered or handed to the sign-in task.
bool dispatch_command(shell::Shell& shell, const shell::Invocation& inv, shell::Reply& reply,
                      const DispatchOptions& options) {
  const CommandInfo* cmd = find_command(inv.command);
  if (cmd == nullptr) return false;
  // Runs before the argument check, so a refused window gets the same text whatever arguments it
  // sent. A null table skips the check altogether.
  if (options.permissions != nullptr &&
      !options.permissions->allows(cmd->name, inv.window_label, inv.url)) {
    std::move(reply).reject("command " + inv.command + " not allowed on window " +
                            inv.window_label);
    return true;
  }
  if (auto checked = check_arguments(*cmd, inv.args); !checked.ok()) {
    std::move(reply).reject(checked.message());
    return true;
  }
  if (cmd->id == CommandId::kOAuthAwait) {
    start_sign_in_await(shell, reply, options);
    return true;
  }
  // Catches what the bodies throw, such as missing managed state. The reply may already be used up
  // if the exception came while answering, hence the pending test.
  try {
    answer(reply, run_command_body(shell, *cmd, inv.args));
  } catch (const std::exception& e) {
    // The edge: no exception reaches the shell.
    if (reply.pending()) std::move(reply).reject(inv.command + ": internal error: " + e.what());
  }
  return true;
}

shell::CommandHandler make_command_handler(shell::Shell& shell, DispatchOptions options) {
  // The shell is captured by reference and must outlive the handler. The options are copied, but
  // their permission table is a pointer, so that table must outlive it as well.
  return [&shell, options](const shell::Invocation& inv, shell::Reply& reply) {
    return dispatch_command(shell, inv, reply, options);
  };
}

}  // namespace tq::host
