// Deep links ("tq:" URLs): from the command line, a second instance or the
// deep-link plugin, all delivered the same way.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq/shell/shell.h"

namespace tq::host {

// Managed state: the last link delivered and not yet taken.
//
// No lock poisoning is emulated: the lock guards one optional text that is
// only replaced by a move or taken (both noexcept), so nothing can fail while
// it is held.
class PendingDeepLink {
 public:
  void replace(std::string link);
  std::optional<std::string> take();

 private:
  std::mutex mu_;
  std::optional<std::string> link_;  // guarded by mu_
};

inline constexpr std::string_view kDeepLinkEvent = "tq://deep-link";

// The first argument at least 3 bytes long that begins with exactly "tq:".
std::optional<std::string> first_deep_link_arg(const std::vector<std::string>& argv);

// A URL in the parser's normalised text form, or nothing when it is not an
// absolute URL.
std::optional<std::string> normalize_url(std::string_view url);

// The webview window labelled "main", if it exists.
std::optional<std::string> main_window(shell::Shell& shell);

void deliver_deep_link(shell::Shell& shell, const std::string& link);
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& argv,
                        const std::string& cwd);
void on_open_url(shell::Shell& shell, const nlohmann::json& urls);

}  // namespace tq::host
