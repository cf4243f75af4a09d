/*
 * Lets the page open the folder chooser with one command, which resolves with the chosen folder,
 * or with null when the person cancels. The call stays pending while the chooser is open, because
 * the reply travels with the callback.
 */
#include "args.h"
#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace {
class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    return {{"plugin:dialog|open_folder", [](Shell& shell, const Invocation& inv, Reply reply) {
               auto title = detail::arg_opt_string(inv, "title");
               if (!title.ok()) return std::move(reply).reject(title.message());
               auto start = detail::arg_opt_string(inv, "defaultPath");
               if (!start.ok()) return std::move(reply).reject(start.message());
               // A std::function must be copyable and a Reply can only be moved, so the lambda
               // shares it by pointer. If the callback is dropped uncalled, the last copy destroys
               // the Reply, which rejects the call.
               auto shared = std::make_shared<Reply>(std::move(reply));
               shell.pick_folder(title->value_or("Choose a folder"), start->value_or(""),
                                 [shared](std::optional<std::string> folder) {
                                   if (folder)
                                     std::move(*shared).resolve(*folder);
                                   else
                                     std::move(*shared).resolve(nullptr);
                                 });
             }}};
  }
};

// Commands of the shell itself that belong to no plugin of the host's list.
}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }

}  // namespace tq::shell::plugins
