/*
 * Starts a program without waiting for it, and leaves a detached thread to collect its exit so
 * that no zombie process remains.
 */
#include "process_spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tq::shell {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty())
    return make_error(ErrorCode::kInvalidArgument, "spawn: empty program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return make_error(ErrorCode::kIo, "spawn " + argv[0] + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, so EINTR tries again; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tq::shell
