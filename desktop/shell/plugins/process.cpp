#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace {
class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    return {{"plugin:process|restart", [](Shell& shell, const Invocation&, Reply reply) {
      // Re-execute the same program file with the original arguments. Every
      // descriptor the shell opens is close-on-exec, so the new image starts
      // clean (and takes the single-instance lock afresh).
      std::vector<char*> args;
      for (const auto& a : shell.argv()) args.push_back(const_cast<char*>(a.c_str()));
      if (args.empty()) args.push_back(const_cast<char*>("tovrin"));
      args.push_back(nullptr);
      std::fflush(nullptr);
      ::execv("/proc/self/exe", args.data());
      std::move(reply).reject(std::string("plugin:process|restart: ") + std::strerror(errno));
    }}};
  }
};
}  // namespace

std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }

}  // namespace tq::shell::plugins
