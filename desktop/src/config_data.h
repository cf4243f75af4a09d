// The configuration data compiled into the program (generated at build time
// from desktop/config with the deployment settings filled in).
#pragma once

#include <string_view>

namespace tq::host {
extern const std::string_view kAppConfigJson;
extern const std::string_view kPermissionsJson;
}  // namespace tq::host
