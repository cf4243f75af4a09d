// Installing an update archive: every file is written beside its target,
// synced, and then renamed over it, so a crash leaves each file either old or
// new, never half-written.
#pragma once

#include <string>
#include <vector>

#include "tq/shell/result.h"

namespace tq::shell {

// Unpacks the zip `archive` into `install_dir`, replacing files of the same
// name. Entry names that are absolute or climb out ("..") fail the whole
// install before anything is replaced. Answers the installed relative paths.
Result<std::vector<std::string>> install_zip(const std::string& archive,
                                             const std::string& install_dir);

}  // namespace tq::shell
