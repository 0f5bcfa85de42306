#include "platform/app_kit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quelm::platform {
namespace {

// Items and menus are values: every item or menu copied out of a menu outlives it, and a
// moved menu keeps its items; under AddressSanitizer a title read from freed storage fails
// the test.
TEST(NSMenuTest, CopiesOutliveTheirMenu) {
  std::optional<NSMenu> menu(NSMenu{"Items"});
  const std::string longName(5000, 'n');
  for (int i = 0; i < 200; ++i) {
    menu->addItemWithTitle("Move to " + std::to_string(i), "moveTo:", {}).setTag(i);
  }
  menu->addItemWithTitle("Move to " + longName, std::nullopt, "k");

  NSMenuItem copiedItem = menu->items()[7];
  NSMenu copiedMenu = *menu;
  NSMenu moved = std::move(*menu);
  NSMenu parent{""};
  NSMenuItem entry("Quelm", std::nullopt, {});
  entry.setSubmenu(std::move(moved));
  parent.addItem(entry);
  menu.reset();

  EXPECT_EQ(copiedItem.title(), "Move to 7");
  EXPECT_EQ(copiedItem.tag(), 7);
  ASSERT_EQ(copiedMenu.items().size(), 201u);
  EXPECT_EQ(copiedMenu.items()[199].title(), "Move to 199");
  EXPECT_EQ(copiedMenu.items()[200].title(), "Move to " + longName);
  EXPECT_EQ(copiedMenu.items()[200].keyEquivalent(), "k");
  EXPECT_EQ(copiedMenu.items()[200].action(), std::nullopt);

  // The entry was copied into its menu before its submenu's source went.
  entry = NSMenuItem("", std::nullopt, {});
  const NSMenu* submenu = parent.items()[0].submenu();
  ASSERT_NE(submenu, nullptr);
  EXPECT_EQ(submenu->items()[3].title(), "Move to 3");
  EXPECT_EQ(submenu->items()[3].action(), "moveTo:");
}

}  // namespace
}  // namespace quelm::platform
