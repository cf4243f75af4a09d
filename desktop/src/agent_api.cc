#include "agent_api.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>

#include "base64.h"
#include "posix_io.h"
#include "text.h"
#include "tq/shell/shell.h"

namespace tq::host {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Answer channel

AnswerChannel::Received AnswerChannel::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The deadline is fixed once, on the steady clock, so neither a wall-clock
  // change nor spurious wake-ups move it.
  const auto now = std::chrono::steady_clock::now();
  const bool bounded = timeout < std::chrono::steady_clock::time_point::max() - now;
  const auto deadline = bounded ? now + timeout : std::chrono::steady_clock::time_point::max();
  auto ready = [&] { return answer_.has_value() || closed_; };
  if (bounded) {
    cv_.wait_until(lock, deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  if (answer_) return Received{Outcome::kAnswer, std::move(*answer_)};
  if (closed_) return Received{Outcome::kClosed, {}};
  return Received{Outcome::kTimedOut, {}};
}

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { close(); }

void AnswerSender::close() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mu_);
    channel_->closed_ = true;
  }
  channel_->cv_.notify_all();
  channel_.reset();
}

void AnswerSender::send(AgentAnswer answer) && {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mu_);
    if (!channel_->answer_) channel_->answer_ = std::move(answer);
  }
  close();
}

// ---------------------------------------------------------------------------
// Replies

LoopbackReply agent_json_response(int status, const json& value) {
  std::string body;
  try {
    // nlohmann::json keeps object keys in byte order, which is the order the
    // replies are written in, at every depth.
    body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    body.clear();
  }
  return LoopbackReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

namespace {

LoopbackReply error_reply(int status, std::string_view text) {
  return agent_json_response(status, json{{"error", std::string(text)}});
}

bool token_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != kScheme.size() + token.size()) return false;
  if (authorization.substr(0, kScheme.size()) != kScheme) return false;
  // Constant time, so the reply's timing tells nothing about how much of a
  // guessed token was right.
  return sodium_memcmp(authorization.data() + kScheme.size(), token.data(), token.size()) == 0;
}

// One run of the agent server: what its thread holds.
struct AgentRun {
  uint16_t port = 0;
  std::string token;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PendingTable> pending;
  AgentEmit emit;
  std::chrono::milliseconds reply_timeout{};
  uint64_t next_id = 1;
};

void remove_entry(PendingTable& pending, uint64_t id) {
  std::optional<AnswerSender> dropped;
  std::lock_guard lock(pending.mu);
  auto it = pending.entries.find(id);
  if (it == pending.entries.end()) return;
  dropped.emplace(std::move(it->second));
  pending.entries.erase(it);
}

}  // namespace

std::string agent_request_payload(uint64_t id, const std::string& op, const json& args) {
  // A record of fixed fields keeps its field order, which a map would sort
  // away ("args" first); the text is written once, here.
  auto text = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  return "{\"id\":" + std::to_string(id) + ",\"op\":" + text(json(op)) + ",\"args\":" + text(args) +
         "}";
}

namespace {

// A request that passed every check: its operation and arguments.
struct CheckedRequest {
  std::string op;
  json args;
};

// The checks of a request before it may be handed to the web client, in
// their order: Origin, Host, token, body. Pure, so the connection's thread
// can refuse at once what fails them, and the serving thread can take the
// operation from what passes.
std::variant<LoopbackReply, CheckedRequest> check_agent_request(const LoopbackRequest& req,
                                                                uint16_t port,
                                                                std::string_view token) {
  // A browser page always sends Origin on a cross-origin POST; local tools
  // never do. Refusing any Origin keeps web pages out whatever they forge.
  if (req.header("origin")) return error_reply(403, "origin not allowed");
  // A DNS-rebinding page reaches 127.0.0.1 under its own host name; only
  // the loopback names with our port are ours.
  const std::string port_text = std::to_string(port);
  const auto host = req.header("host");
  if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text)) {
    return error_reply(403, "bad host");
  }
  const auto auth = req.header("authorization");
  if (!auth || !token_matches(*auth, token)) return error_reply(401, "unauthorized");

  const std::string& body = req.body();
  if (req.body_failed() || !is_valid_utf8(body)) return error_reply(400, "unreadable body");
  if (json_nested_deeper_than(body, kAgentJsonMaxDepth)) return error_reply(400, "invalid json");
  // JSON has no raw NUL (inside a string it is written \u0000), and the
  // reader would take a NUL for the end of the text and drop what follows.
  if (body.find('\0') != std::string::npos) return error_reply(400, "invalid json");
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return error_reply(400, "invalid json");
  if (!value.is_object()) return error_reply(400, "missing op");
  const auto op = value.find("op");
  if (op == value.end() || !op->is_string()) return error_reply(400, "missing op");
  const auto args_it = value.find("args");
  json args = args_it == value.end() ? json(nullptr) : std::move(*args_it);
  return CheckedRequest{op->get<std::string>(), std::move(args)};
}

// Nothing when the client went away while the request waited: it is not
// carried out, so an agent that gave up and tries again does not write twice.
std::optional<LoopbackReply> serve_agent_request(const LoopbackRequest& req, AgentRun& run) {
  auto checked = check_agent_request(req, run.port, run.token);
  if (auto* refusal = std::get_if<LoopbackReply>(&checked)) return std::move(*refusal);
  auto& [op, args] = std::get<CheckedRequest>(checked);
  if (req.client_gone()) return std::nullopt;

  auto channel = std::make_shared<AnswerChannel>();
  uint64_t id = 0;
  {
    std::lock_guard lock(run.pending->mu);
    // A request taken just after access was turned off is not handed on:
    // its answer could no longer reach it, and the web client may already
    // be serving a new run whose numbers start again at 1. Reading the flag
    // under the table's lock orders it with the disable, which sets the
    // flag before it empties the table.
    if (run.stop->load(std::memory_order_relaxed)) return error_reply(504, "timeout");
    id = run.next_id++;
    run.pending->entries.emplace(id, AnswerSender(channel));
  }

  std::string payload = agent_request_payload(id, op, args);
  Result<void> emitted = make_error(ErrorCode::kUnavailable, "no event channel");
  try {
    if (run.emit) emitted = run.emit(kAgentRequestEvent, std::move(payload));
  } catch (const std::exception& e) {
    emitted = make_error(ErrorCode::kInternal, e.what());
  }
  if (!emitted.ok()) {
    remove_entry(*run.pending, id);
    return error_reply(500, "webview unavailable");
  }

  AnswerChannel::Received got = channel->wait(run.reply_timeout);
  if (got.outcome != AnswerChannel::Outcome::kAnswer) {
    remove_entry(*run.pending, id);
    return error_reply(504, "timeout");
  }
  if (got.answer.ok) {
    json out = json::object();
    out["data"] = std::move(got.answer.data);
    out["ok"] = true;
    return agent_json_response(200, out);
  }
  return error_reply(400, got.answer.error ? *got.answer.error : std::string(kDefaultAgentError));
}

void agent_serve(std::unique_ptr<LoopbackServer> server, AgentRun run) {
  while (!run.stop->load(std::memory_order_relaxed)) {
    auto outcome = poll_loopback_request(*server);
    if (outcome.kind == LoopbackServer::PollKind::kNothing) continue;
    if (outcome.kind == LoopbackServer::PollKind::kError) break;
    LoopbackRequest req = std::move(*outcome.request);
    std::optional<LoopbackReply> reply;
    try {
      reply = serve_agent_request(req, run);
    } catch (const std::exception&) {
      reply = error_reply(500, "internal error");
    }
    if (reply) std::move(req).respond(std::move(*reply));
  }
  // The server is released here and its port closes.
}

// Creates `dir` (mode 0700) and its missing parents.
Result<void> make_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return make_error(ErrorCode::kIo, ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return ok_result();
  const int err = errno;
  if (err == EEXIST && fs::is_directory(dir, ec)) return ok_result();
  return make_error(ErrorCode::kIo, errno_text(err));
}

// Creates or truncates `path` and writes all of `bytes`; `mode` applies to
// a new file.
Result<void> write_whole(const fs::path& path, std::string_view bytes, mode_t mode,
                         bool force_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return make_error(ErrorCode::kIo, errno_text(errno));
  // An endpoint file left by an older run with wider rights would otherwise
  // keep them while it now holds a new token.
  if (force_mode && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error(ErrorCode::kIo, errno_text(err));
  }
  if (const int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    return make_error(ErrorCode::kIo, errno_text(err));
  }
  if (::close(fd) != 0) return make_error(ErrorCode::kIo, errno_text(errno));
  return ok_result();
}

}  // namespace

// ---------------------------------------------------------------------------
// Data folder and endpoint file

Result<fs::path> data_dir(const AgentEnv& env) {
  auto home = env.home ? env.home()
                       : Result<std::string>(make_error(ErrorCode::kNotFound, "no home lookup"));
  if (!home.ok()) return make_error(ErrorCode::kNotFound, "no home dir: " + home.message());
  if (home->empty())
    return make_error(ErrorCode::kNotFound, "no home dir: the home folder is an empty path");
  // operator/ puts one separator between the two, none extra after a
  // trailing one.
  return fs::path(*home) / ".tovrin";
}

Result<fs::path> agent_creds_path(const AgentEnv& env) {
  auto dir = data_dir(env);
  if (!dir.ok()) return dir.error();
  return *dir / ("agent." + std::string(kAgentChannel) + ".json");
}

std::string agent_creds_text(uint16_t port, std::string_view token) {
  json creds = json::object();
  creds["port"] = port;
  creds["token"] = std::string(token);
  creds["url"] = "http://127.0.0.1:" + std::to_string(port);
  creds["channel"] = std::string(kAgentChannel);
  // Keys come out in alphabetical order, two-space indent, no final newline.
  return creds.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<void> write_agent_creds(const AgentEnv& env, uint16_t port, std::string_view token) {
  auto path = agent_creds_path(env);
  if (!path.ok()) return path.error();
  if (auto made = make_data_dir(path->parent_path()); !made.ok()) {
    return make_error(ErrorCode::kIo, "mkdir: " + made.message());
  }
  // Only the user may read the token.
  if (auto w = write_whole(*path, agent_creds_text(port, token), 0600, true); !w.ok()) {
    return make_error(ErrorCode::kIo, "write creds: " + w.message());
  }
  return ok_result();
}

void install_agent_tools(const AgentEnv& env) {
  auto dir = data_dir(env);
  if (!dir.ok()) return;
  if (!make_data_dir(*dir).ok()) return;
  // Best effort, each on its own: a failure of one does not keep the other.
  write_whole(*dir / "tq.mjs", env.tools.cli, 0666, false).ignore_error();
  write_whole(*dir / "tq-mcp.mjs", env.tools.mcp, 0666, false).ignore_error();
}

void remove_agent_creds(const AgentEnv& env) {
  auto path = agent_creds_path(env);
  if (!path.ok()) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// ---------------------------------------------------------------------------
// Commands

AgentEnv agent_env_for(shell::Shell& shell) {
  AgentEnv env;
  env.home = [] { return shell::Shell::home_dir(); };
  // The shell queues the event to the main window's page and has no failure
  // to report; after the shell is gone the handle drops events silently.
  env.emit = [emit = shell.json_text_emitter()](std::string_view event,
                                                std::string payload) -> Result<void> {
    emit(event, std::move(payload));
    return ok_result();
  };
  env.tools = embedded_agent_tools();
  return env;
}

Result<AgentEndpoint> agent_enable(AgentApi& api, const AgentEnv& env) {
  std::lock_guard lock(api.mu);
  if (api.server) return AgentEndpoint{api.server->port, api.server->token};

  auto token = random_token();
  if (!token.ok()) return token.error();
  LoopbackOptions options;
  options.max_body = kAgentBodyLimit;
  options.truncate_long_bodies = true;
  options.drop_abandoned = true;
  // The port is known once the server is bound; no tool can know it before
  // the endpoint file is written, so a request judged before it is set is
  // one no tool sent.
  auto screen_port = std::make_shared<std::atomic<uint16_t>>(0);
  options.screen = [screen_port,
                    token = *token](const LoopbackRequest& req) -> std::optional<LoopbackReply> {
    auto checked = check_agent_request(req, screen_port->load(), token);
    if (auto* refusal = std::get_if<LoopbackReply>(&checked)) return std::move(*refusal);
    return std::nullopt;
  };
  auto server = bind_loopback_server(options);
  if (!server.ok()) return make_error(ErrorCode::kIo, "bind: " + server.message());
  const uint16_t port = (*server)->port();
  screen_port->store(port);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pending = std::make_shared<PendingTable>();

  // On a failure from here the new server is dropped with `server`, which
  // closes its port.
  if (auto w = write_agent_creds(env, port, *token); !w.ok()) return w.error();
  install_agent_tools(env);

  AgentRun run;
  run.port = port;
  run.token = *token;
  run.stop = stop;
  run.pending = pending;
  run.emit = env.emit;
  run.reply_timeout = env.reply_timeout;
  try {
    std::thread(agent_serve, std::move(*server), std::move(run)).detach();
  } catch (const std::system_error& e) {
    // No server runs, so no endpoint file may point at one.
    remove_agent_creds(env);
    return make_error(ErrorCode::kInternal, std::string("agent server thread: ") + e.what());
  }
  api.server = AgentServerHandle{*token, std::move(stop), std::move(pending), port};
  return AgentEndpoint{port, *token};
}

void agent_disable(AgentApi& api, const AgentEnv& env) {
  std::lock_guard lock(api.mu);
  if (api.server) {
    AgentServerHandle handle = std::move(*api.server);
    api.server.reset();
    handle.stop->store(true, std::memory_order_relaxed);
    // Dropping the sending ends closes their channels: a waiting request
    // ends at once with its timeout reply instead of after the full limit.
    std::lock_guard plock(handle.pending->mu);
    handle.pending->entries.clear();
  }
  remove_agent_creds(env);
}

ordered_json agent_status(AgentApi& api) {
  std::lock_guard lock(api.mu);
  ordered_json out = ordered_json::object();
  if (api.server) out["port"] = api.server->port;
  out["running"] = api.server.has_value();
  return out;
}

void agent_respond(AgentApi& api, uint64_t id, bool ok, std::optional<json> data,
                   std::optional<std::string> error) {
  std::lock_guard lock(api.mu);
  if (!api.server) return;
  std::lock_guard plock(api.server->pending->mu);
  auto it = api.server->pending->entries.find(id);
  if (it == api.server->pending->entries.end()) return;
  // Removed before the send, so the entry carries one send at most.
  AnswerSender sender = std::move(it->second);
  api.server->pending->entries.erase(it);
  std::move(sender).send(
      AgentAnswer{ok, data ? std::move(*data) : json(nullptr), std::move(error)});
}

}  // namespace tq::host
