// A program for the restart test. First run: takes the single-instance lock
// and asks the process plugin to restart. The re-executed image must get
// the same arguments and must be able to take the lock again (nothing
// inherited across exec). It writes what it saw to $TQ_PROBE_OUT.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"

using namespace tq::shell;

int main(int argc, char** argv) {
  const char* out = std::getenv("TQ_PROBE_OUT");
  if (!out) return 1;
  bool second = std::getenv("TQ_PROBE_RESTARTED") != nullptr;
  HeadlessShell shell(std::vector<std::string>(argv, argv + argc));
  shell.add_plugin(plugins::single_instance([](Shell&, std::vector<std::string>, std::string) {}));
  shell.add_plugin(plugins::process());
  Config cfg;
  cfg.identifier = "org.tovrin.restart-test";
  cfg.capability = [](const CapabilityQuery&) { return true; };
  // A second process would hand over and exit 0 inside build().
  if (!shell.build(cfg).ok()) return 2;
  if (second) {
    std::ofstream f(out);
    for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    f << "exe=" << std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
    return 7;
  }
  if (std::getenv("TQ_PROBE_REPLACE")) {
    // Stand-in for an installed update: a new file renamed over the program.
    std::string self = argv[0];
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream(self + ".new", std::ios::binary) << in.rdbuf();
    ::chmod((self + ".new").c_str(), 0755);
    if (::rename((self + ".new").c_str(), self.c_str()) != 0) return 4;
  }
  ::setenv("TQ_PROBE_RESTARTED", "1", 1);
  auto r = shell.invoke("plugin:process|restart");
  std::fprintf(stderr, "restart did not happen: %s\n", r ? r->error.c_str() : "no answer");
  return 3;
}
