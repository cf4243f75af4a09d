/*
 * Adds a History submenu to the shell's default menu and turns choices of its entries into page
 * history moves. Building the menu gives both entries ids, and the event handler matches an
 * incoming id against them to pick a script, which it then evaluates in one window.
 */
#include "menu.h"

#include "deep_link.h"

namespace tq::host {

std::optional<size_t> find_window_submenu(const shell::Menu& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == shell::kWindowSubmenuId) return i;
  }
  return std::nullopt;
}

shell::Menu add_history(shell::Menu menu) {
  shell::MenuItem history;
  history.id = "tq-history";
  history.text = "History";
  history.submenu = true;
  history.children.push_back(
      shell::MenuItem{std::string(kHistoryBackId), "Back", "CmdOrCtrl+[", true, {}, false});
  history.children.push_back(
      shell::MenuItem{std::string(kHistoryForwardId), "Forward", "CmdOrCtrl+]", true, {}, false});
  const auto at = find_window_submenu(menu);
  // The index is looked up before the insert, which shifts what follows: with Window at 3, History
  // takes 3 and Window moves to 4.
  menu.insert(at ? menu.begin() + static_cast<std::ptrdiff_t>(*at) : menu.end(),
              std::move(history));
  return menu;
}

Result<shell::Menu> build_menu(shell::Shell& /*shell*/) {
  return add_history(shell::Shell::default_menu());
}

void on_menu_event(shell::Shell& shell, const std::string& id) {
  const char* script = nullptr;
  if (id == kHistoryForwardId) {
    script = "history.forward()";
  } else if (id == kHistoryBackId) {
    script = "history.back()";
  } else {
    return;  // the default items do their own thing
  }
  // The window the person is working in, else the main window.
  std::optional<std::string> target = shell.focused_window();
  if (!target) target = main_window(shell);
  // With neither a focused nor a main window there is no page to move, so the choice does nothing.
  if (!target) return;
  shell.eval(*target, script).ignore_error();
}

}  // namespace tq::host
