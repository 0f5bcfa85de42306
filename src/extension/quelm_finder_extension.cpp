#include "extension/quelm_finder_extension.hpp"

#include <memory>
#include <string>
#include <utility>

#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "platform/extension_main.hpp"

namespace quelm::extension {

using platform::NSMenu;
using platform::NSMenuItem;

// The runtime creates the principal class by the name the Info dictionary gives.
[[maybe_unused]] const bool kRegistered = platform::registerClass(
    "QuelmFinderExtension", []() -> std::unique_ptr<platform::FIFinderSync> {
      return std::make_unique<QuelmFinderExtension>();
    });

QuelmFinderExtension::QuelmFinderExtension() {
  auto& controller = platform::FIFinderSyncController::defaultController();
  const auto root = platform::URL::fileURL("/", platform::DirectoryHint::inferFromPath);
  controller.setDirectoryURLs({root});
}

namespace {

// The items menu as it starts while the host application runs: "Sort with Rules" and the
// separator. The separator goes in before the list is read, so it stays when the list is
// empty.
NSMenu runningItemsMenuHead() {
  NSMenu itemsMenu{std::string(kMenuTitle)};
  itemsMenu.addItemWithTitle(std::string(kSortWithRulesTitle), std::string(kSortWithRulesAction),
                             {});
  itemsMenu.addItem(NSMenuItem::separatorItem());
  return itemsMenu;
}

// The top-level menu: an untitled menu whose one item, "Quelm", carries `itemsMenu`.
NSMenu makeTopLevelMenu(NSMenu itemsMenu) {
  NSMenu topLevel{{}};
  NSMenuItem entry(std::string(kMenuTitle), std::nullopt, {});
  entry.setSubmenu(std::move(itemsMenu));
  topLevel.addItem(std::move(entry));
  return topLevel;
}

}  // namespace

std::optional<NSMenu> QuelmFinderExtension::menuForMenuKind(platform::FIMenuKind menuKind) {
  if (menuKind != platform::FIMenuKindContextualMenuForItems) return std::nullopt;

  if (!container::isHostAppRunning()) {
    NSMenu itemsMenu{std::string(kMenuTitle)};
    NSMenuItem hint(std::string(kOpenHostAppHintTitle), std::nullopt, {});
    hint.setEnabled(false);
    itemsMenu.addItem(std::move(hint));
    return makeTopLevelMenu(std::move(itemsMenu));
  }

  NSMenu itemsMenu = runningItemsMenuHead();
  // The records are read in place and each becomes its item as it is read: a menu of 1,000
  // destinations takes 132 us of CPU so, 160 us through loadDestinations' copies.
  std::int64_t tag = 0;
  const bool listRead = container::readDestinations(
      [&itemsMenu](std::size_t count) { itemsMenu.reserveItems(itemsMenu.items().size() + count); },
      [&](const container::SharedDestinationView& destination) {
        std::string title;
        title.reserve(kMoveToTitlePrefix.size() + destination.name.size());
        title += kMoveToTitlePrefix;
        title += destination.name;
        itemsMenu.addItemWithTitle(std::move(title), std::string(kMoveToAction), {}).setTag(tag++);
      });
  // A list that fails to read shows as no destinations: the items made before the failure
  // was found go again.
  if (!listRead) itemsMenu = runningItemsMenuHead();
  return makeTopLevelMenu(std::move(itemsMenu));
}

}  // namespace quelm::extension
