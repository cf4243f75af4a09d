// The one handler of every host command: matches the name in the command
// table, checks the arguments before anything runs, runs the body and
// answers exactly once.
#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "oauth.h"
#include "permissions.h"
#include "tq/shell/shell.h"

namespace tq::host {

struct DispatchOptions {
  // The permission table; null lets every host command through (tests that
  // exercise bodies alone).
  const PermissionTable* permissions = nullptr;
  std::chrono::milliseconds sign_in_timeout = kSignInAwaitTimeout;
  // Starts the sign-in await's waiting task; empty runs it on a detached
  // std::thread. Tests put a starter here that fails as the system can.
  std::function<void(std::function<void()>)> start_thread;
};

// Returns false for a name that is not a host command (the shell answers it
// as unknown); otherwise answers `reply`, now or later.
bool dispatch_command(shell::Shell& shell, const shell::Invocation& inv, shell::Reply& reply,
                      const DispatchOptions& options = {});

shell::CommandHandler make_command_handler(shell::Shell& shell, DispatchOptions options);

// A result as the page receives it: compact JSON text, records in their
// field order, other objects with alphabetical keys.
std::string serialize_result(const nlohmann::ordered_json& value);

// Runs one command's body synchronously and returns its result (used by the
// dispatcher; `tq_oauth_await` is handled apart since it answers later).
Result<nlohmann::ordered_json> run_command_body(shell::Shell& shell, const struct CommandInfo& cmd,
                                                const nlohmann::json& args);

}  // namespace tq::host
