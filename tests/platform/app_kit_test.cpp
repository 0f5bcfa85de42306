#include "platform/app_kit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quelm::platform {
namespace {

// Titles that a menu keeps in its own storage must outlive the menu in every item or menu
// copied out of it, and survive the menu being moved; under AddressSanitizer a title read
// from freed storage fails the test.
TEST(NSMenuTest, JoinedTitlesOutliveTheirMenuInCopies) {
  std::optional<NSMenu> menu(NSMenu{"Items"});
  const std::string longName(5000, 'n');  // more than one block of title storage
  for (int i = 0; i < 200; ++i) {
    menu->addItemWithJoinedTitle("Move to ", std::to_string(i), Selector("moveTo:"), {}).setTag(i);
  }
  menu->addItemWithJoinedTitle("Move to ", longName, std::nullopt, "k");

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

TEST(NSMenuTest, SelectorsOfOneNameAreOneSelector) {
  const std::string name = "sortWithRules:";
  EXPECT_TRUE(Selector(name) == Selector("sortWithRules:"));
  EXPECT_FALSE(Selector("moveTo:") == Selector("moveTo"));
  EXPECT_EQ(Selector(std::string_view("moveTo:")).name(), "moveTo:");
  EXPECT_EQ(Selector("").name(), "");
}

TEST(SharedStringTest, CopiesShareTheTextAndOutliveTheOriginal) {
  std::optional<SharedString> original(std::string(100, 'x'));
  const SharedString copy = *original;
  SharedString assigned;
  assigned = *original;
  EXPECT_EQ(copy.data(), original->data());
  SharedString moved = std::move(*original);
  original.reset();
  EXPECT_EQ(copy.view(), std::string(100, 'x'));
  EXPECT_EQ(assigned.view(), std::string(100, 'x'));
  EXPECT_EQ(moved.view(), std::string(100, 'x'));
  assigned = assigned;  // NOLINT: assignment to itself keeps the text
  EXPECT_EQ(assigned.view(), std::string(100, 'x'));

  static constexpr char kLiteral[] = "constant";
  const SharedString constant = SharedString::constant(kLiteral);
  EXPECT_EQ(SharedString(constant).data(), kLiteral);
  EXPECT_TRUE(SharedString().empty());
  EXPECT_EQ(SharedString("").view(), "");
}

}  // namespace
}  // namespace quelm::platform
