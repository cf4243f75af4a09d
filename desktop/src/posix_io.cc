/*
 * Turns errno values into text and writes a whole buffer to a descriptor by repeating write until
 * no bytes are left.
 */
#include "posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tq::host {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

int write_all(int fd, std::string_view bytes) noexcept {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write only moves the start of the next attempt.
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace tq::host
