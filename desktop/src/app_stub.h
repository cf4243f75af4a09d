// Launcher commands. This platform never makes launchers; listing and
// removal act on whatever launcher bundles the launcher folder holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq/shell/result.h"

namespace tq::host {

struct LauncherRecord {
  std::string path, label, url, workspace_id, app_name;
};

// home / "Applications" / "Tovrin Apps", or "no home directory: ...".
Result<std::filesystem::path> launcher_dir(const Result<std::filesystem::path>& home);

std::optional<std::string> plist_value(std::string_view plist, std::string_view key);
std::optional<LauncherRecord> read_launcher_info(const std::filesystem::path& bundle);

std::vector<LauncherRecord> app_stub_list(const Result<std::filesystem::path>& home);
Result<void> app_stub_remove(const Result<std::filesystem::path>& home, std::string_view path);

inline constexpr std::string_view kLaunchersUnsupported = "app launchers are macOS-only";

}  // namespace tq::host
