// The application menu: the shell's default menu with "History" (Back,
// Forward) inserted before the Window submenu.
#pragma once

#include <optional>
#include <string>

#include "tq/shell/shell.h"

namespace tq::host {

inline constexpr std::string_view kHistoryBackId = "tq-history-back";
inline constexpr std::string_view kHistoryForwardId = "tq-history-forward";

std::optional<size_t> find_window_submenu(const shell::Menu& items);
// `items` with History inserted before the Window submenu, or appended.
shell::Menu add_history(shell::Menu items);
Result<shell::Menu> build_menu(shell::Shell& shell);
void on_menu_event(shell::Shell& shell, const std::string& id);

}  // namespace tq::host
