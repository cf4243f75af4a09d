// Local agent access: a loopback HTTP server, guarded by a random bearer
// token, that hands each agent request to the web client as the event
// "tq://agent-request" and replies with the web client's answer.
//
// Threads and locks. The four agent commands run on the main thread and take
// the `AgentApi` lock; `agent_respond` and `agent_disable` then take the lock
// of the running server's `pending` table. The server's own thread never
// takes the `AgentApi` lock: it takes only the `pending` lock, briefly, to
// register a request before emitting it and to remove it after a failed emit
// or an unanswered wait, and never holds it across the emit, the wait or the
// writing of a reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "loopback.h"
#include "tq/shell/result.h"

namespace tq::shell {
class Shell;
}

namespace tq::host {

// The most of a request body the server reads; a longer body is judged on
// what was read.
inline constexpr size_t kAgentBodyLimit = 4 * 1024 * 1024;
// The longest wait for the web client's answer to one request, counted from
// the moment the event was emitted.
inline constexpr std::chrono::milliseconds kAgentReplyTimeout{30000};
// Deeper JSON than this is refused as "invalid json": the JSON library
// copies and writes nested values recursively, and a body of nothing but
// brackets would otherwise exhaust the serving thread's stack.
inline constexpr size_t kAgentJsonMaxDepth = 512;
inline constexpr std::string_view kAgentChannel = "prod";
inline constexpr std::string_view kAgentRequestEvent = "tq://agent-request";
inline constexpr std::string_view kDefaultAgentError = "operation failed";

// The web client's answer as it travels to the waiting request. Nothing
// compares the fields with each other: the reply takes what it needs.
struct AgentAnswer {
  bool ok = false;
  nlohmann::json data;               // null when the answer carried none
  std::optional<std::string> error;  // absent when the answer carried none
};

// A single-use hand-off: one sending end, one receiving end, at most one
// answer. Releasing the sending end closes the channel; an answer already
// sent stays readable after that.
class AnswerChannel {
 public:
  enum class Outcome { kAnswer, kTimedOut, kClosed };
  struct Received {
    Outcome outcome = Outcome::kClosed;
    AgentAnswer answer;  // with kAnswer
  };
  // Waits until an answer, the closing of the channel or `timeout` (steady
  // clock). An answer wins over both others.
  Received wait(std::chrono::milliseconds timeout);

 private:
  friend class AnswerSender;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<AgentAnswer> answer_;  // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

// The sending end; move-only. Sends never wait. Dropping it closes the
// channel.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept;
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender();
  void send(AgentAnswer answer) &&;

 private:
  void close() noexcept;
  std::shared_ptr<AnswerChannel> channel_;
};

// Request number -> the sending end of that request's answer channel. The
// server serves one request at a time, so it holds at most one entry.
struct PendingTable {
  std::mutex mu;
  std::unordered_map<uint64_t, AnswerSender> entries;  // guarded by mu
};

// The record of the running agent server. The server itself belongs to its
// thread; `stop` and `pending` are shared with it.
struct AgentServerHandle {
  std::string token;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PendingTable> pending;
  uint16_t port = 0;
};

// Managed state of local agent access: one lock over the optional record of
// the running server. Made empty at start.
//
// No lock poisoning is emulated: every holder only moves the optional in or
// out or reads it, and the server thread never takes this lock.
class AgentApi {
 public:
  std::mutex mu;
  std::optional<AgentServerHandle> server;  // guarded by mu
};

// Hands one event to the web client, its payload written once as JSON text;
// a failure becomes the 500 reply.
using AgentEmit = std::function<Result<void>(std::string_view event, std::string payload_json)>;

// The payload of "tq://agent-request", compact: {"id":…,"op":…,"args":…} in
// this order, `args` as the request gave it (null when absent; its object
// members, as every parsed object here, in ascending key order).
std::string agent_request_payload(uint64_t id, const std::string& op, const nlohmann::json& args);

// The two tool texts the program carries.
struct AgentToolTexts {
  std::string_view cli;  // tq.mjs
  std::string_view mcp;  // tq-mcp.mjs
};
const AgentToolTexts& embedded_agent_tools();

// What the agent commands reach outside the state: the home folder, the
// event channel to the web client, the answer limit and the tool texts.
struct AgentEnv {
  std::function<Result<std::string>()> home;
  AgentEmit emit;
  std::chrono::milliseconds reply_timeout = kAgentReplyTimeout;
  AgentToolTexts tools;
};
// The environment of the running program: the shell's home lookup and its
// events, the embedded tools.
AgentEnv agent_env_for(shell::Shell& shell);

struct AgentEndpoint {
  uint16_t port = 0;
  std::string token;
};

// tq_agent_enable: the running server's port and token, or a new server.
Result<AgentEndpoint> agent_enable(AgentApi& api, const AgentEnv& env);
// tq_agent_disable: stops the server (if any), ends every waiting request at
// once, and removes the endpoint file in every case.
void agent_disable(AgentApi& api, const AgentEnv& env);
// tq_agent_status: {running: false} or {port, running: true}.
nlohmann::ordered_json agent_status(AgentApi& api);
// Hands the web client's answer to the request waiting under `id`, if any.
void agent_respond(AgentApi& api, uint64_t id, bool ok, std::optional<nlohmann::json> data,
                   std::optional<std::string> error);

// The data folder (home + ".tovrin") and the endpoint file in it.
Result<std::filesystem::path> data_dir(const AgentEnv& env);
Result<std::filesystem::path> agent_creds_path(const AgentEnv& env);
// The endpoint file's text: six lines, keys in alphabetical order, no final
// line feed.
std::string agent_creds_text(uint16_t port, std::string_view token);
Result<void> write_agent_creds(const AgentEnv& env, uint16_t port, std::string_view token);
void install_agent_tools(const AgentEnv& env);
void remove_agent_creds(const AgentEnv& env);

// One reply of the agent server: the value as compact JSON with the one
// header "Content-Type: application/json".
LoopbackReply agent_json_response(int status, const nlohmann::json& value);

}  // namespace tq::host
