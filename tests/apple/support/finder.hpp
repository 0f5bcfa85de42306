// The Finder's side of the macOS platform layer, played by a test: it starts the extension
// through NSExtensionMain, sets the selection, asks for menus and chooses items, through the
// real Objective-C classes. Plain C++ to the tests: the Objective-C stays in finder.mm, since
// in this runtime a C++ exception caught inside an Objective-C++ function ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::testing::apple {

struct MenuItem;

// An NSMenu as AppKit gives it back.
struct Menu {
  std::string title;
  bool autoenablesItems = true;
  std::vector<MenuItem> items;
};

// An NSMenuItem as AppKit gives it back.
struct MenuItem {
  std::string title;
  std::optional<std::string> action;  // the selector's name; absent for none
  std::string keyEquivalent;
  std::int64_t tag = 0;
  bool enabled = true;
  bool separator = false;
  bool hasTarget = false;
  std::shared_ptr<const Menu> submenu;  // null for none
};

// Makes the shared NSApplication, without which GNUstep's AppKit makes no menu (each menu
// has a window there); needs an X display.
void startAppKit();

// Whether the distributed notification server, gdnc, has registered its name.
bool notificationServerRegistered();

// NSExtensionMain, through the platform layer's entry; answers its exit status.
int startExtension(int argc, char** argv);

// The absolute strings of the controller's monitored directory URLs.
std::set<std::string> monitoredDirectoryURLs();

// Sets the Finder's selection to the file URLs of `paths`; absent for none.
void setSelection(const std::optional<std::vector<std::string>>& paths);

// -[QuelmFinderExtension menuForMenuKind:]; absent for nil.
std::optional<Menu> menuForMenuKind(std::uint64_t menuKind);

// Chooses, as the Finder does, the item titled `title` of the submenu of the menu of the
// selected items: sends the item's action to the extension object with that very item as
// the sender. False, and nothing is sent, when no item has that title or the extension does
// not answer its action (or it has none).
bool chooseItem(std::string_view title);

// Sends `action` to the extension object with a new menu item of that action, title and tag
// as the sender. False when the extension does not answer the action.
bool sendAction(std::string_view action, std::string_view title, std::int64_t tag);

// Sends `action` to the extension object with a sender that is no menu item.
bool sendActionFromNonItem(std::string_view action);

// Counts the distributed notifications named `name` that reach this process.
class NotificationObserver {
 public:
  explicit NotificationObserver(std::string_view name);
  ~NotificationObserver();
  NotificationObserver(const NotificationObserver&) = delete;
  NotificationObserver& operator=(const NotificationObserver&) = delete;

  // The notifications received so far, once every notification posted before this call has
  // been delivered: posts a marker of its own and runs the run loop until the marker comes
  // back (notifications arrive in the order posted), or `timeout` passes (answers -1).
  int receivedAfterSettling(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::testing::apple
