// The program's icon as PNG files, drawn from the product mark at build time
// (scripts/icons.ts writes window_icons.cc): every window shows it.
#pragma once

#include <string_view>
#include <vector>

namespace tq::host {

// One PNG per size, smallest first.
const std::vector<std::string_view>& window_icon_pngs();

}  // namespace tq::host
