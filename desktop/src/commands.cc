/*
 * Looks host commands up by name, checks their JSON arguments against the declared types and
 * renders the same table as Markdown. A caller first gets an entry from the lookup, then passes it
 * to the argument check, which stops at the first key that fails. The type names in the error
 * texts also fill the reference's argument column, so changing one changes both.
 */
#include "commands.h"

namespace tq::host {
namespace {

std::string_view type_name(ArgType t) {
  switch (t) {
    case ArgType::kText: return "text";
    case ArgType::kTextOrNull: return "text or null";
    case ArgType::kUnsigned: return "integer (0 or more)";
    case ArgType::kBool: return "boolean";
    case ArgType::kAny: return "any JSON value";
    case ArgType::kIconList: return "list of {size: integer, data: text}";
  }
  return "?";
}

// Accepts 0 to 4294967295, so 4294967296, -1 and 16.0 all fail. The JSON library stores an integer
// as signed or unsigned, and each form needs its own range test.
bool is_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= 0xFFFFFFFFull;
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n >= 0 && n <= 0xFFFFFFFFll;
  }
  return false;
}

bool is_icon(const nlohmann::json& v) {
  if (v.is_object()) {
    // contains() must come first: operator[] on a const object is undefined for a missing key.
    return v.contains("size") && is_u32(v["size"]) && v.contains("data") && v["data"].is_string();
  }
  if (v.is_array()) return v.size() == 2 && is_u32(v[0]) && v[1].is_string();
  return false;
}

bool type_matches(ArgType t, const nlohmann::json& v) {
  switch (t) {
    case ArgType::kText: return v.is_string();
    case ArgType::kTextOrNull: return v.is_string() || v.is_null();
    case ArgType::kUnsigned:
      // The unsigned test comes first so that a value above the int64_t range passes without being
      // read as signed.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case ArgType::kBool: return v.is_boolean();
    case ArgType::kAny: return true;
    case ArgType::kIconList:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!is_icon(e)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

const CommandInfo* find_command(std::string_view name) noexcept {
  for (const CommandInfo& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result<void> check_arguments(const CommandInfo& cmd, const nlohmann::json& args) {
  // Keys the table does not list are ignored. Arguments that are not an object count as having no
  // keys, so a command without required arguments also accepts null.
  for (const ArgInfo& a : cmd.args) {
    const std::string key(a.key);
    const bool present = args.is_object() && args.contains(key);
    if (!present) {
      if (!a.required) continue;
      return make_error(ErrorCode::kInvalidArgument,
                        "command " + std::string(cmd.name) + ": missing required key " + key);
    }
    const auto& v = args[key];
    // An optional argument given as null counts as absent.
    if (!a.required && v.is_null()) continue;
    // A negative integer has the right type but a value out of range.
    if (a.type == ArgType::kUnsigned && v.is_number_integer() && !v.is_number_unsigned() &&
        v.get<int64_t>() < 0) {
      return make_error(ErrorCode::kInvalidArgument,
                        "command " + std::string(cmd.name) + ": invalid value for key " + key +
                            ": expected " + std::string(type_name(a.type)) + ", got " + v.dump());
    }
    // For a kUnsigned key, the text "7" fails here with "got string", while -7 has already failed
    // above with "got -7".
    if (!type_matches(a.type, v)) {
      return make_error(ErrorCode::kInvalidArgument,
                        "command " + std::string(cmd.name) + ": invalid type for key " + key +
                            ": expected " + std::string(type_name(a.type)) + ", got " +
                            v.type_name());
    }
  }
  return ok_result();
}

std::string command_reference_markdown() {
  std::string out =
      "# Host commands\n\n"
      "Generated from the host's command table. The main window may call every "
      "command below; any other name is an unknown command.\n\n"
      "| command | arguments | result | module |\n|---|---|---|---|\n";
  for (const CommandInfo& c : kCommands) {
    std::string a;
    for (const ArgInfo& s : c.args) {
      if (!a.empty()) a += ", ";
      a += "`" + std::string(s.key) + "`: " + std::string(type_name(s.type));
      if (!s.required) a += " (optional)";
    }
    if (a.empty()) a = "none";
    out += "| `" + std::string(c.name) + "` | " + a + " | " + std::string(c.result) + " | " +
           std::string(c.module) +
           (c.runs_off_main_thread ? " (answered off the main thread)" : "") + " |\n";
  }
  return out;
}

}  // namespace tq::host
