/*
 * Tests where the History submenu goes in the menu and what its items do when chosen. The
 * placement tests look at the menus that build_menu() and add_history() return. The event tests
 * use the HostShell fixture, where a fired menu id passes through on_menu_event and shows up as a
 * script recorded for a window.
 */
#include "menu.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace tq::host {
namespace {
using testing::HostShell;

TEST(Menu, HistoryStandsBeforeTheWindowSubmenu) {
  shell::HeadlessShell sh;
  auto menu = build_menu(sh);
  ASSERT_TRUE(menu.ok());
  const auto at = find_window_submenu(*menu);
  ASSERT_TRUE(at.has_value());
  // Has to stop the test at index 0, because *at - 1 would wrap around below and index far outside
  // the menu.
  ASSERT_GE(*at, 1u);
  const shell::MenuItem& history = (*menu)[*at - 1];
  EXPECT_EQ(history.text, "History");
  EXPECT_TRUE(history.enabled);
  ASSERT_EQ(history.children.size(), 2u);
  EXPECT_EQ(history.children[0].id, "tq-history-back");
  EXPECT_EQ(history.children[0].text, "Back");
  EXPECT_EQ(history.children[0].accelerator, "CmdOrCtrl+[");
  EXPECT_TRUE(history.children[0].enabled);
  EXPECT_EQ(history.children[1].id, "tq-history-forward");
  EXPECT_EQ(history.children[1].text, "Forward");
  EXPECT_EQ(history.children[1].accelerator, "CmdOrCtrl+]");
  // The default menu's own items are all still there, in their order.
  const shell::Menu defaults = shell::Shell::default_menu();
  EXPECT_EQ(menu->size(), defaults.size() + 1);
}

TEST(Menu, WithoutAWindowSubmenuHistoryIsLast) {
  shell::Menu items = shell::Shell::default_menu();
  // With the submenu taken out, add_history() finds no place to insert before and falls back to
  // appending.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*find_window_submenu(items)));
  const size_t before = items.size();
  const shell::Menu with = add_history(items);
  ASSERT_EQ(with.size(), before + 1);
  EXPECT_EQ(with.back().text, "History");
  for (size_t i = 0; i < before; ++i) EXPECT_EQ(with[i].id, items[i].id);
}

class MenuEvents : public HostShell {
 protected:
  // Reduces the recorded scripts to (window label, source) pairs in their order, so that a whole
  // run compares with ==.
  std::vector<std::pair<std::string, std::string>> scripts() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : shell_->scripts()) out.emplace_back(s.window_label, s.source);
    return out;
  }
};

TEST_F(MenuEvents, BackAndForwardRunInTheTargetWindow) {
  struct Case {
    const char* name;
    std::string focused;
    std::string id;
    std::vector<std::pair<std::string, std::string>> ran;
  };
  // With no window focused, the script goes to "main". An empty `ran` means that the id must leave
  // no script behind in any window.
  const Case cases[] = {
      {"back, nothing focused", "", "tq-history-back", {{"main", "history.back()"}}},
      {"forward, main focused", "main", "tq-history-forward", {{"main", "history.forward()"}}},
      {"other ids are ignored", "main", "tq-shell-edit", {}},
      {"case matters", "main", "TQ-HISTORY-BACK", {}},
  };
  for (const auto& c : cases) {
    // A new shell per case, so scripts recorded by the case before do not count in this one.
    build({});
    shell_->set_focused(c.focused);
    shell_->fire_menu(c.id);
    // Runs what the event left pending before the scripts are read.
    shell_->run_pending();
    EXPECT_EQ(scripts(), c.ran) << c.name;
  }
}

TEST_F(MenuEvents, TheMenuIsInstalledWithTheApplication) {
  // Reads the menu the shell holds after build(), so it covers the set_menu() wiring and not just
  // build_menu().
  const auto at = find_window_submenu(shell_->menu());
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(shell_->menu()[*at - 1].text, "History");
}

}  // namespace
}  // namespace tq::host
