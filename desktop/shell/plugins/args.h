// Argument reading for plugin commands: every error names the command and key.
#pragma once

#include <optional>
#include <string>

#include "tq/shell/shell.h"

namespace tq::shell::detail {

// An absent key, a null and a value of another type all give the same error here, while the
// optional readers below let null through.
inline Result<std::string> arg_string(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string())
    return make_error(ErrorCode::kInvalidArgument, inv.command + ": missing or invalid argument `" +
                                                       key + "` (expected a string)");
  return it->get<std::string>();
}

// Absent and null both give an ok Result around an empty optional, so a caller tests ok() first
// and then the optional. An empty string counts as a given value.
inline Result<std::optional<std::string>> arg_opt_string(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return make_error(ErrorCode::kInvalidArgument,
                      inv.command + ": invalid argument `" + key + "` (expected a string)");
  return std::optional<std::string>(it->get<std::string>());
}

inline Result<std::optional<std::int64_t>> arg_opt_int(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return std::optional<std::int64_t>();
  // The test is on how the number was written, not on its value: 5 is accepted, 5.0 is refused
  // because the JSON library holds it as a float.
  if (!it->is_number_integer())
    return make_error(ErrorCode::kInvalidArgument,
                      inv.command + ": invalid argument `" + key + "` (expected an integer)");
  return std::optional<std::int64_t>(it->get<std::int64_t>());
}

}  // namespace tq::shell::detail
