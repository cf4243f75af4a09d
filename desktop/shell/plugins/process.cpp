#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace {
std::string own_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  // The program's path is taken at start: once an update has renamed a new
  // file over it, /proc/self/exe names the old, deleted file, and a restart
  // through it would run the old version again.
  Result<void> setup(Shell&) override {
    *exe_ = own_path();
    return {};
  }
  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    auto exe = exe_;
    return {{"plugin:process|restart", [exe](Shell& shell, const Invocation&, Reply reply) {
               // Re-execute the program file with the original arguments. Every
               // descriptor the shell opens is close-on-exec, so the new image starts
               // clean (and takes the single-instance lock afresh).
               std::vector<char*> args;
               for (const auto& a : shell.argv()) args.push_back(const_cast<char*>(a.c_str()));
               if (args.empty()) args.push_back(const_cast<char*>("tovrin"));
               args.push_back(nullptr);
               std::fflush(nullptr);
               if (!exe->empty() && ::access(exe->c_str(), X_OK) == 0)
                 ::execv(exe->c_str(), args.data());
               ::execv("/proc/self/exe", args.data());
               std::move(reply).reject(std::string("plugin:process|restart: ") +
                                       std::strerror(errno));
             }}};
  }

 private:
  std::shared_ptr<std::string> exe_ = std::make_shared<std::string>();
};
}  // namespace

std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }

}  // namespace tq::shell::plugins
