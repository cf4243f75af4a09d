// Small POSIX file helpers shared by the host modules that write files of
// their own (the agent endpoint file, the app frames' storage).
#pragma once

#include <string>
#include <string_view>

namespace tq::host {

// The text of an errno value, for error messages.
std::string errno_text(int err);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed; the descriptor stays open.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace tq::host
