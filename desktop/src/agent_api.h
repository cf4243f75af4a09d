// Local agent access: the managed state the agent commands work on. The
// loopback agent server itself is not part of this build yet, so the four
// agent commands are recognised, their arguments checked, and then refused
// with kAgentUnavailable; nothing pretends that access is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tq::host {

inline constexpr std::string_view kAgentUnavailable =
    "local agent access is not available in this build";

// The record of a running agent server (none while access is off).
struct AgentServerHandle {
  uint16_t port = 0;
  std::string token;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Managed state of local agent access: one lock over the optional running
// server. Made empty at start; stays empty in this build.
class AgentApi {
 public:
  std::mutex mu;
  std::optional<AgentServerHandle> server;  // guarded by mu
};

}  // namespace tq::host
