// The GTK 3 + WebKitGTK 4.1 backend. This header carries no toolkit types.
#pragma once

#include <memory>

#include "tq/shell/shell.h"

namespace tq::shell {

// Makes the GTK shell for this process. Understands "--automation" in argv
// (WebKit's automation session, for WebKitWebDriver).
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv);

}  // namespace tq::shell
