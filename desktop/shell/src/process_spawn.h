// Starting helper programs with an argv array: never through a shell, so no
// text from the page can change what runs.
#pragma once

#include <string>
#include <vector>

#include "tq/shell/result.h"

namespace tq::shell {

// Starts argv[0] (looked up on PATH) with the given arguments. The child is
// reaped on a background thread; its exit status is not awaited.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace tq::shell
