// Host start-up: assembles the application on the shell and runs it.
#pragma once

#include <memory>
#include <string_view>

#include "config.h"
#include "dispatcher.h"
#include "tq/shell/shell.h"

namespace tq::host {

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. A thread that cannot be made fails with "unable to create thread
// with 8MiB stack: ...".
Result<AppContext> generate_context_on_big_stack(std::string_view app_json,
                                                 std::string_view permissions_json);

// Registers on `shell`, in this order: the plugins, the four managed states,
// the tqapp scheme, the command dispatcher, the menu and the start-up hook;
// returns the shell configuration to build with.
// With `load_dev_url` the window loads the development URL instead of the
// embedded files (a development build).
Result<shell::Config> assemble(shell::Shell& shell, const AppContext& ctx,
                               DispatchOptions options = {}, bool load_dev_url = false);

// The start-up hook: subscribes to newly opened URLs, then delivers the
// first URL the program was started with.
Result<void> setup(shell::Shell& shell);

// Raises the soft limit on open files to the hard limit, before WebKit's
// processes start (they inherit it). Every open file document keeps a
// database of the page's storage open in WebKit's network process, three
// files each, and the disk mirror keeps every text file open: under the usual
// soft limit of 1,024 a workspace of a few hundred files stopped reaching the
// disk. Returns the soft limit now in force (0 when it cannot be read).
unsigned long long raise_open_file_limit();

}  // namespace tq::host
