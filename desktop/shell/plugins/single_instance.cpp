#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "deep_link_state.h"
#include "single_instance_lock.h"
#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace {
class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceHandler cb) : cb_(std::move(cb)) {}
  std::string_view name() const override { return "single-instance"; }

  Result<void> setup(Shell& shell) override {
    std::string name = shell.config().identifier.empty() ? "tovrin" : shell.config().identifier;
    auto dir = runtime_dir(name);
    if (!dir.ok()) return dir.error();
    // The listener thread reaches the shell only through its poster, so a
    // message that arrives while the program shuts down is dropped.
    auto post = shell.poster();
    auto primary = SingleInstance::become_primary(*dir, name, [&shell, post, this](json msg) {
      post([&shell, this, msg = std::move(msg)]() mutable { on_message(shell, std::move(msg)); });
    });
    if (primary.ok()) {
      instance_ = std::move(primary).value();
      return {};
    }
    if (primary.code() != ErrorCode::kAlreadyExists) return primary.error();
    json msg = {{"argv", shell.argv()}, {"cwd", shell.cwd()}};
    auto sent = SingleInstance::hand_over(*dir, name, msg, std::chrono::seconds(5));
    if (!sent.ok()) {
      std::fprintf(stderr, "%s\n", sent.message().c_str());
      std::_Exit(1);
    }
    // The running instance has our arguments; this process goes no further.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  void on_message(Shell& shell, json msg) {
    if (!msg.is_object() || !msg["argv"].is_array()) return;
    std::vector<std::string> argv;
    for (auto& a : msg["argv"])
      if (a.is_string()) argv.push_back(a.get<std::string>());
    std::string cwd = msg.value("cwd", "");
    // The usual launch by a link is "program <url>": the deep-link plugin
    // announces that URL before the second-instance callback runs.
    if (auto links = shell.state<detail::DeepLinkState>(); links && argv.size() == 2) {
      if (auto u = links->match(argv[1])) links->announce(shell, json::array({*u}));
    }
    // Posted, so the deep-link listeners (posted above) run first.
    shell.dispatch([&shell, this, argv = std::move(argv), cwd = std::move(cwd)]() mutable {
      if (cb_) cb_(shell, std::move(argv), std::move(cwd));
    });
  }

  SecondInstanceHandler cb_;
  std::unique_ptr<SingleInstance> instance_;
};
}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace tq::shell::plugins
