#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tq/shell/shell.h"

namespace tq::shell::detail {

// Managed by the deep-link plugin; the single-instance plugin reads it to
// announce a second instance's link.
struct DeepLinkState {
  std::vector<std::string> schemes;  // lower case, without ":"
  std::mutex mu;
  std::vector<std::function<void(const json&)>> listeners;  // guarded by mu

  // The URL normalised by the URL parser, if `text` is an absolute URL of one
  // of the schemes.
  std::optional<std::string> match(const std::string& text) const;
  // Tells every listener, on the UI thread.
  void announce(Shell& shell, const json& urls);
};

}  // namespace tq::shell::detail
