#pragma once

#include <optional>
#include <string>

namespace tq::shell {

// Compares two semantic versions ("1.2.3", "1.2.3-beta.1", build metadata
// ignored, an optional leading "v"): <0, 0, >0; nullopt when either is not a
// version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

}  // namespace tq::shell
