// The macOS platform layer and principal class, through the real Objective-C classes under
// GNUstep: the Finder's stand-in starts the extension with NSExtensionMain, asks for menus as
// AppKit's NSMenu, and sends the actions with an NSMenuItem sender. The request files that
// the platform writes and the distributed notifications that it posts are checked as they
// arrive.
//
// Where GNUstep differs from macOS, the check that allows for it says so:
// - its separator items have a title and are disabled;
// - its setSubmenu: gives the item an action and a target;
// - its NSUUID does not set the version-4 bits;
// - it has no ARC here, so nothing checks when the objects that the adapter makes go;
// - its distributed notifications pass through the gdnc daemon, which each test process
//   starts for itself (support/notification_server.hpp);
// - its AppKit makes no menu without the shared NSApplication and an X display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shim/shim.hpp"
#include "support/finder.hpp"
#include "support/started_extension.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing::apple {
namespace {

namespace fs = std::filesystem;

constexpr double kUnixTimeOfReferenceDate = 978307200.0;

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a test expects of one item of the items menu.
struct ExpectedItem {
  std::string title;
  std::optional<std::string> action;
  std::int64_t tag = 0;
  bool enabled = true;
  bool separator = false;
};

ExpectedItem sortItem() { return {"Sort with Rules", "sortWithRules:"}; }
ExpectedItem separatorItem() { return {"", std::nullopt, 0, true, true}; }
ExpectedItem moveItem(std::string name, std::int64_t tag) {
  return {"Move to " + name, "moveTo:", tag};
}
ExpectedItem hintItem() { return {"Open Quelm to Use This Menu", std::nullopt, 0, false}; }

class AppleExtensionTest : public StartedExtensionTest {
 protected:
  void writeHeartbeat(double secondsFromNow) {
    writeFile(container() / "heartbeat", std::to_string(unixNow() + secondsFromNow) + "\n");
  }
  // destinations.json with one destination per name, with the ids "id-0", "id-1", ...
  void writeDestinations(const std::vector<std::string>& names) {
    std::string json = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) json += ",";
      json += R"({"id":"id-)" + std::to_string(i) + R"(","name":")" + names[i] + R"("})";
    }
    writeFile(container() / "destinations.json", json + "]");
  }

  // The names in the Handoff directory; none when it is missing.
  std::set<std::string> handoffEntries() const {
    return fs::is_directory(handoff()) ? entriesOf(handoff()) : std::set<std::string>{};
  }

  // Checks that the Handoff directory holds exactly one file, the request for `paths` and
  // `destinationID` made between `before` and `after` (Unix times), byte for byte.
  void expectOneRequest(const std::vector<std::string>& paths,
                        const std::optional<std::string>& destinationID, double before,
                        double after) {
    // The atomic write leaves nothing but the file: no temporary beside it.
    const std::set<std::string> entries = handoffEntries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string name = *entries.begin();
    ASSERT_EQ(name.size(), 41u) << name;
    ASSERT_TRUE(name.ends_with(".json")) << name;
    const std::string id = name.substr(0, 36);
    // The upper-case text form only: GNUstep's NSUUID does not set the version-4 bits that
    // macOS's does.
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = id[i];
      EXPECT_TRUE(hyphen ? c == '-' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    }

    std::string expected = R"({"id":")" + id + R"(","paths":[)";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) expected += ",";
      expected += "\"";
      for (const char c : paths[i]) expected += c == '/' ? std::string("\\/") : std::string(1, c);
      expected += "\"";
    }
    expected += "]";
    if (destinationID) expected += R"(,"destinationID":")" + *destinationID + "\"";
    expected += R"(,"date":)";

    // Private to the user, in a private directory. That the file reached the disk before the
    // rename, and the directory after it, atomic_write_test.cpp shows.
    EXPECT_EQ(permissionsOf(handoff() / name), 0600u);
    EXPECT_EQ(permissionsOf(handoff()), 0700u);
    const std::string bytes = readFile(handoff() / name);
    ASSERT_TRUE(bytes.starts_with(expected)) << bytes << "\nexpected to start with\n" << expected;
    ASSERT_TRUE(bytes.ends_with("}")) << bytes;
    const std::string dateText = bytes.substr(expected.size(), bytes.size() - expected.size() - 1);
    char* end = nullptr;
    const double date = std::strtod(dateText.c_str(), &end);
    EXPECT_EQ(*end, '\0') << dateText;
    EXPECT_GE(date + kUnixTimeOfReferenceDate, before - 0.001) << dateText;
    EXPECT_LE(date + kUnixTimeOfReferenceDate, after + 0.001) << dateText;
  }
};

TEST_F(AppleExtensionTest, StartsThePrincipalClassThatTheInfoDictionaryNames) {
  // SetUp started it; its init registered the root directory alone.
  EXPECT_EQ(monitoredDirectoryURLs(), std::set<std::string>{"file:///"});
}

TEST_F(AppleExtensionTest, MenuOfTheSelectedItems) {
  enum class Heartbeat { none, fresh, stale };
  struct Case {
    const char* name;
    Heartbeat heartbeat;
    std::optional<std::vector<std::string>> destinations;  // absent: no file
    std::vector<ExpectedItem> items;
  };
  const Case cases[] = {
      {"no heartbeat", Heartbeat::none, std::vector<std::string>{"A"}, {hintItem()}},
      {"stale heartbeat", Heartbeat::stale, std::vector<std::string>{"A"}, {hintItem()}},
      {"running, three destinations",
       Heartbeat::fresh,
       std::vector<std::string>{"A", "B", "C"},
       {sortItem(), separatorItem(), moveItem("A", 0), moveItem("B", 1), moveItem("C", 2)}},
      {"running, no destination list",
       Heartbeat::fresh,
       std::nullopt,
       {sortItem(), separatorItem()}},
      {"running, names used unaltered",
       Heartbeat::fresh,
       std::vector<std::string>{"", "Ärchiv ✓", ""},
       {sortItem(), separatorItem(), moveItem("", 0), moveItem("Ärchiv ✓", 1), moveItem("", 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    if (c.heartbeat != Heartbeat::none)
      writeHeartbeat(c.heartbeat == Heartbeat::fresh ? -3 : -3600);
    if (c.destinations) writeDestinations(*c.destinations);

    const std::optional<Menu> menu = menuForMenuKind(0);
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->title, "");
    EXPECT_TRUE(menu->autoenablesItems);
    ASSERT_EQ(menu->items.size(), 1u);
    const MenuItem& entry = menu->items[0];
    EXPECT_EQ(entry.title, "Quelm");
    // GNUstep's setSubmenu: gives the item the action submenuAction: and its menu as the
    // target; the extension sets neither.
    EXPECT_TRUE(entry.action == std::nullopt || entry.action == "submenuAction:")
        << entry.action.value_or("none");
    EXPECT_EQ(entry.keyEquivalent, "");
    EXPECT_EQ(entry.tag, 0);
    EXPECT_TRUE(entry.enabled);
    ASSERT_NE(entry.submenu, nullptr);

    const Menu& itemsMenu = *entry.submenu;
    EXPECT_EQ(itemsMenu.title, "Quelm");
    EXPECT_TRUE(itemsMenu.autoenablesItems);
    ASSERT_EQ(itemsMenu.items.size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      SCOPED_TRACE(i);
      const MenuItem& item = itemsMenu.items[i];
      const ExpectedItem& expected = c.items[i];
      EXPECT_EQ(item.separator, expected.separator);
      // GNUstep's separator item has a title of its own and is disabled; macOS's has an
      // empty title.
      if (!expected.separator) {
        EXPECT_EQ(item.title, expected.title);
        EXPECT_EQ(item.enabled, expected.enabled);
      }
      EXPECT_EQ(item.action, expected.action);
      EXPECT_EQ(item.tag, expected.tag);
      EXPECT_EQ(item.submenu, nullptr);
      EXPECT_EQ(item.keyEquivalent, "");
      EXPECT_FALSE(item.hasTarget);
    }
  }
}

TEST_F(AppleExtensionTest, OtherMenuKindsGetNoMenu) {
  writeHeartbeat(-3);
  writeDestinations({"A"});
  for (const std::uint64_t kind : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                   std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(menuForMenuKind(kind), std::nullopt);
  }
}

TEST_F(AppleExtensionTest, ActionsHandTheSelectionOver) {
  // A folder's file URL is a directory URL, and its path keeps the final "/".
  fs::create_directory(root_.path() / "folder");
  const std::vector<std::string> selected = {(root_.path() / "a b.txt").string(),
                                             (root_.path() / "Ärger.txt").string(),
                                             (root_.path() / "folder").string()};
  std::vector<std::string> paths = selected;
  paths.back() += "/";
  enum class Container { usable, unavailable, handoffIsAFile };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> selection;
    Container container;
    std::function<bool()> act;  // answers whether the extension answered the action
    bool writes;                // a request file is expected
    std::optional<std::string> destinationID;
    int notifications;
  };
  const Case cases[] = {
      {"Sort with Rules chosen", selected, Container::usable,
       [] { return chooseItem("Sort with Rules"); }, true, std::nullopt, 1},
      {"Move to B chosen", selected, Container::usable, [] { return chooseItem("Move to B"); },
       true, "id-1", 1},
      {"sort from a sender that is no menu item", selected, Container::usable,
       [] { return sendActionFromNonItem("sortWithRules:"); }, true, std::nullopt, 1},
      {"move from a sender that is no menu item", selected, Container::usable,
       [] { return sendActionFromNonItem("moveTo:"); }, false, std::nullopt, 0},
      {"move with tag -1", selected, Container::usable,
       [] { return sendAction("moveTo:", "Move to Nowhere", -1); }, false, std::nullopt, 0},
      {"move with a tag past the list", selected, Container::usable,
       [] { return sendAction("moveTo:", "Move to Nowhere", 3); }, false, std::nullopt, 0},
      {"no selection", std::nullopt, Container::usable,
       [] { return chooseItem("Sort with Rules"); }, false, std::nullopt, 0},
      {"empty selection", std::vector<std::string>{}, Container::usable,
       [] { return chooseItem("Move to A"); }, false, std::nullopt, 0},
      {"no container", selected, Container::unavailable,
       [] { return sendAction("sortWithRules:", "Sort with Rules", 0); }, false, std::nullopt, 1},
      {"a plain file named Handoff", selected, Container::handoffIsAFile,
       [] { return chooseItem("Sort with Rules"); }, false, std::nullopt, 1},
  };
  NotificationObserver observer("com.mirnovask.quelm.handoff");
  int notifications = observer.receivedAfterSettling();
  ASSERT_EQ(notifications, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    writeHeartbeat(-3);
    writeDestinations({"A", "B", "C"});
    if (c.container == Container::handoffIsAFile) writeFile(handoff(), "");
    setSelection(c.selection);

    // No container for the length of the action only; the checks below look in its place.
    if (c.container == Container::unavailable) setGroupContainersRoot("");
    const double before = unixNow();
    EXPECT_TRUE(c.act());
    const double after = unixNow();
    setGroupContainersRoot(root_.path().string());

    if (c.writes) {
      expectOneRequest(paths, c.destinationID, before, after);
    } else if (c.container != Container::handoffIsAFile) {
      EXPECT_EQ(handoffEntries(), std::set<std::string>{});
    } else {
      EXPECT_TRUE(fs::is_regular_file(handoff()));
    }
    if (c.container == Container::unavailable) EXPECT_FALSE(fs::exists(container() / "Handoff"));
    const int received = observer.receivedAfterSettling();
    ASSERT_GE(received, 0) << "the notifications did not settle";
    EXPECT_EQ(received - notifications, c.notifications);
    notifications = received;
  }
}

}  // namespace
}  // namespace quelm::testing::apple
