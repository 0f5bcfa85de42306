#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "extension/quelm_finder_extension.hpp"
#include "platform/date.hpp"
#include "support/container_fixture.hpp"
#include "support/directory_watch.hpp"

namespace quelm::extension {
namespace {

using platform::NSMenu;
using platform::NSMenuItem;

constexpr double kNow = 1700000000.0;

// The items menu of a tree, after checking the top level that every answered tree shares.
const NSMenu& itemsMenuOf(const NSMenu& topLevel) {
  EXPECT_EQ(topLevel.title(), "");
  EXPECT_EQ(topLevel.items().size(), 1u);
  const NSMenuItem& entry = topLevel.items().at(0);
  EXPECT_EQ(entry.title(), "Quelm");
  EXPECT_FALSE(entry.action());
  EXPECT_EQ(entry.keyEquivalent(), "");
  EXPECT_EQ(entry.tag(), 0);
  EXPECT_TRUE(entry.isEnabled());
  EXPECT_NE(entry.submenu(), nullptr);
  EXPECT_EQ(entry.submenu()->title(), "Quelm");
  return *entry.submenu();
}

struct ExpectedItem {
  std::string title;
  std::optional<std::string> action;
  std::int64_t tag;
  bool enabled;
  bool separator;
};

void expectItems(const NSMenu& menu, const std::vector<ExpectedItem>& expected) {
  ASSERT_EQ(menu.items().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    const NSMenuItem& item = menu.items()[i];
    EXPECT_EQ(item.title(), expected[i].title);
    EXPECT_EQ(item.action(), expected[i].action);
    EXPECT_EQ(item.tag(), expected[i].tag);
    EXPECT_EQ(item.isEnabled(), expected[i].enabled);
    EXPECT_EQ(item.isSeparatorItem(), expected[i].separator);
    EXPECT_EQ(item.keyEquivalent(), "");
    EXPECT_EQ(item.submenu(), nullptr);
    EXPECT_TRUE(menu.autoenablesItems());
  }
}

const ExpectedItem kSort{"Sort with Rules", "sortWithRules:", 0, true, false};
const ExpectedItem kSeparator{"", std::nullopt, 0, true, true};
const ExpectedItem kHint{"Open Quelm to Use This Menu", std::nullopt, 0, false, false};

class MenuTest : public testing::ContainerTest {
 protected:
  platform::ScopedFixedClockForTesting clock_{kNow};
  void beatNow() { writeEntry("heartbeat", "1700000000\n"); }
};

TEST_F(MenuTest, RunningLayoutListsEveryDestinationByIndex) {
  beatNow();
  writeEntry("destinations.json",
             R"([{"id":"1","name":"A"},{"id":"2","name":"B"},{"id":"3","name":"C"},)"
             R"({"id":"4","name":""},{"id":"5","name":"A"},{"id":"6","name":" \\n spaced "}])");
  const auto menu = QuelmFinderExtension().menuForMenuKind(0);
  ASSERT_TRUE(menu);
  expectItems(itemsMenuOf(*menu), {kSort,
                                   kSeparator,
                                   {"Move to A", "moveTo:", 0, true, false},
                                   {"Move to B", "moveTo:", 1, true, false},
                                   {"Move to C", "moveTo:", 2, true, false},
                                   {"Move to ", "moveTo:", 3, true, false},
                                   {"Move to A", "moveTo:", 4, true, false},
                                   {"Move to  \\n spaced ", "moveTo:", 5, true, false}});
}

TEST_F(MenuTest, RunningWithoutAUsableListEndsWithTheSeparator) {
  beatNow();
  // Which lists are unusable is the list's own table; these fail only after a record was
  // read, and none of it may show.
  for (const char* json : {R"([{"id":"1","name":"A"},1])", R"([{"id":"1","name":"A"},{"id":"2"}])",
                           R"([{"id":"1","name":"A"}] x)"}) {
    SCOPED_TRACE(json);
    writeEntry("destinations.json", json);
    const auto menu = QuelmFinderExtension().menuForMenuKind(0);
    ASSERT_TRUE(menu);
    expectItems(itemsMenuOf(*menu), {kSort, kSeparator});
  }
}

TEST_F(MenuTest, HintLayoutDoesNotReadTheList) {
  writeEntry("destinations.json", R"([{"id":"1","name":"A"}])");
  for (const char* heartbeat : {static_cast<const char*>(nullptr), "1699999985", "garbage"}) {
    SCOPED_TRACE(heartbeat == nullptr ? "(no heartbeat)" : heartbeat);
    if (heartbeat != nullptr) writeEntry("heartbeat", heartbeat);
    testing::DirectoryWatch opened(container(), IN_OPEN);
    const auto menu = QuelmFinderExtension().menuForMenuKind(0);
    ASSERT_TRUE(menu);
    expectItems(itemsMenuOf(*menu), {kHint});
    EXPECT_EQ(opened.names().count("destinations.json"), 0u);
  }
}

TEST_F(MenuTest, OtherMenuKindsGetNoMenuAndReadNothing) {
  beatNow();
  writeEntry("destinations.json", R"([{"id":"1","name":"A"}])");
  QuelmFinderExtension extension;
  for (platform::FIMenuKind kind : {platform::FIMenuKind{1}, platform::FIMenuKind{2},
                                    platform::FIMenuKind{3}, ~platform::FIMenuKind{0}}) {
    SCOPED_TRACE(kind);
    testing::DirectoryWatch opened(container(), IN_OPEN);
    EXPECT_FALSE(extension.menuForMenuKind(kind));
    EXPECT_TRUE(opened.names().empty());
  }
  testing::DirectoryWatch opened(container(), IN_OPEN);
  EXPECT_TRUE(extension.menuForMenuKind(0));
  EXPECT_EQ(opened.names(), (std::set<std::string>{"heartbeat", "destinations.json"}));
}

TEST(ExtensionObjectTest, CreationMonitorsTheRootAlone) {
  auto& controller = platform::FIFinderSyncController::defaultController();
  controller.setDirectoryURLs(
      {platform::URL::fileURL("/tmp/", platform::DirectoryHint::inferFromPath)});
  QuelmFinderExtension extension;
  const auto urls = controller.directoryURLs();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls.begin()->absoluteString(), "file:///");
}

}  // namespace
}  // namespace quelm::extension
