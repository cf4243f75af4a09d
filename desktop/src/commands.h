// The host command set as one table. It drives the dispatcher (names and
// argument checks), the permission table (the host commands the main window
// may call) and the generated command reference.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tq/shell/result.h"

namespace tq::host {

enum class ArgType : uint8_t {
  kText,        // JSON string
  kTextOrNull,  // JSON string or null (absent allowed when optional)
  kUnsigned,    // JSON integer >= 0
  kBool,        // JSON boolean
  kAny,         // any JSON value
  kIconList,    // list of {size: u32, data: text} or [size, data]
};

struct ArgInfo {
  std::string_view key;
  ArgType type;
  bool required;
};

enum class CommandId : uint8_t {
  kFsList,
  kFsRead,
  kFsReadBytes,
  kFsWrite,
  kFsWriteBytes,
  kFsDelete,
  kRegisterApp,
  kAppStorageRemove,
  kAppStubCreate,
  kAppStubRemove,
  kAppStubList,
  kTakePendingDeepLink,
  kOAuthListen,
  kOAuthAwait,
  kOAuthCancel,
  kAgentEnable,
  kAgentDisable,
  kAgentStatus,
  kAgentRespond,
  kAllowFrame,
};

struct CommandInfo {
  CommandId id;
  std::string_view name;
  std::span<const ArgInfo> args;  // read in this order
  std::string_view module;        // the host module that owns the body
  std::string_view result;        // for the reference
  bool runs_off_main_thread;      // answered later from a worker
};

namespace args {
inline constexpr ArgInfo kBase[] = {{"base", ArgType::kText, true}};
inline constexpr ArgInfo kBasePath[] = {{"base", ArgType::kText, true},
                                        {"path", ArgType::kText, true}};
inline constexpr ArgInfo kWrite[] = {{"base", ArgType::kText, true},
                                     {"path", ArgType::kText, true},
                                     {"content", ArgType::kText, true}};
inline constexpr ArgInfo kWriteBytes[] = {{"base", ArgType::kText, true},
                                          {"path", ArgType::kText, true},
                                          {"contentB64", ArgType::kText, true}};
inline constexpr ArgInfo kRegisterApp[] = {{"host", ArgType::kText, true},
                                           {"dir", ArgType::kText, true},
                                           {"app", ArgType::kText, true},
                                           {"version", ArgType::kText, true},
                                           {"csp", ArgType::kTextOrNull, false}};
inline constexpr ArgInfo kAppStorageRemove[] = {{"host", ArgType::kText, true}};
inline constexpr ArgInfo kAllowFrame[] = {{"origin", ArgType::kText, true}};
inline constexpr ArgInfo kStubCreate[] = {{"label", ArgType::kText, true},
                                          {"url", ArgType::kText, true},
                                          {"workspaceId", ArgType::kText, true},
                                          {"appName", ArgType::kText, true},
                                          {"icons", ArgType::kIconList, true}};
inline constexpr ArgInfo kStubRemove[] = {{"path", ArgType::kText, true}};
inline constexpr ArgInfo kAgentRespond[] = {{"id", ArgType::kUnsigned, true},
                                            {"ok", ArgType::kBool, true},
                                            {"data", ArgType::kAny, false},
                                            {"error", ArgType::kTextOrNull, false}};
}  // namespace args

inline constexpr std::array<CommandInfo, 20> kCommands{{
    {CommandId::kFsList, "tq_fs_list", args::kBase, "fs", "list of {path, size}", false},
    {CommandId::kFsRead, "tq_fs_read", args::kBasePath, "fs", "text", false},
    {CommandId::kFsReadBytes, "tq_fs_read_bytes", args::kBasePath, "fs", "base64 text", false},
    {CommandId::kFsWrite, "tq_fs_write", args::kWrite, "fs", "null", false},
    {CommandId::kFsWriteBytes, "tq_fs_write_bytes", args::kWriteBytes, "fs", "null", false},
    {CommandId::kFsDelete, "tq_fs_delete", args::kBasePath, "fs", "null", false},
    {CommandId::kRegisterApp, "tq_register_app", args::kRegisterApp, "app_protocol", "null", false},
    {CommandId::kAppStorageRemove, "tq_app_storage_remove", args::kAppStorageRemove, "app_storage",
     "null", false},
    {CommandId::kAppStubCreate, "tq_app_stub_create", args::kStubCreate, "app_stub", "always fails",
     false},
    {CommandId::kAppStubRemove, "tq_app_stub_remove", args::kStubRemove, "app_stub", "null", false},
    {CommandId::kAppStubList,
     "tq_app_stub_list",
     {},
     "app_stub",
     "list of {path, label, url, workspace_id, app_name}",
     false},
    {CommandId::kTakePendingDeepLink,
     "tq_take_pending_deep_link",
     {},
     "deep_link",
     "text or null",
     false},
    {CommandId::kOAuthListen, "tq_oauth_listen", {}, "oauth", "{port, state}", false},
    {CommandId::kOAuthAwait, "tq_oauth_await", {}, "oauth", "{token}", true},
    {CommandId::kOAuthCancel, "tq_oauth_cancel", {}, "oauth", "null", false},
    {CommandId::kAgentEnable, "tq_agent_enable", {}, "agent_api", "{port, token}", false},
    {CommandId::kAgentDisable, "tq_agent_disable", {}, "agent_api", "null", false},
    {CommandId::kAgentStatus,
     "tq_agent_status",
     {},
     "agent_api",
     "{running} or {port, running}",
     false},
    {CommandId::kAgentRespond, "tq_agent_respond", args::kAgentRespond, "agent_api", "null", false},
    {CommandId::kAllowFrame, "tq_allow_frame", args::kAllowFrame, "app_protocol", "null", false},
}};

// Exact, case-sensitive, whole-name lookup.
const CommandInfo* find_command(std::string_view name) noexcept;

// Checks `args` against the cmd before anything runs: a missing required
// key or a value of the wrong type fails with a text naming command and key.
Result<void> check_arguments(const CommandInfo& cmd, const nlohmann::json& args);

// The command reference in Markdown, generated from the table.
std::string command_reference_markdown();

}  // namespace tq::host
