// A second process for the single-instance test. It tries to become the
// primary in the given folder; when another process holds the lock it hands
// its argv and cwd over. Exit: 0 handed over, 3 became primary, 1 error.
#include <unistd.h>

#include <cstdio>

#include "single_instance_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string dir = argv[1];
  auto primary =
      tq::shell::SingleInstance::become_primary(dir, "org.tovrin.test", [](nlohmann::json) {});
  if (primary.ok()) return 3;
  if (primary.code() != tq::ErrorCode::kAlreadyExists) {
    std::fprintf(stderr, "%s\n", primary.message().c_str());
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  char cwd[4096];
  nlohmann::json msg = {{"argv", args}, {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}};
  auto sent =
      tq::shell::SingleInstance::hand_over(dir, "org.tovrin.test", msg, std::chrono::seconds(5));
  if (!sent.ok()) {
    std::fprintf(stderr, "%s\n", sent.message().c_str());
    return 1;
  }
  return 0;
}
