#include "extension/quelm_finder_extension.hpp"

#include <memory>
#include <set>
#include <span>
#include <string>

#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "platform/extension_main.hpp"

namespace quelm::extension {

using platform::NSMenu;
using platform::NSMenuItem;
using platform::SharedString;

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

std::optional<NSMenu> QuelmFinderExtension::menuForMenuKind(platform::FIMenuKind menuKind) {
  return buildItemsMenu(menuKind);
}

std::optional<NSMenu> buildItemsMenu(platform::FIMenuKind menuKind) {
  if (menuKind != platform::FIMenuKindContextualMenuForItems) return std::nullopt;

  NSMenu itemsMenu{SharedString::constant(kMenuTitle)};
  if (container::isHostAppRunning()) {
    itemsMenu.addItemWithTitle(SharedString::constant(kSortWithRulesTitle),
                               SharedString::constant(kSortWithRulesAction), {});
    // The separator goes in before the list is read, so it stays when the list is empty.
    itemsMenu.addItem(NSMenuItem::separatorItem());
    // The records are read in place, not copied: the menu takes only their names, and
    // writes all of its titles into one buffer that the items share.
    container::loadDestinationViews(
        [&itemsMenu](std::span<const container::SharedDestinationView> destinations) {
          std::size_t titleBytes = 0;
          for (const auto& destination : destinations) {
            titleBytes += kMoveToTitlePrefix.size() + destination.name.size();
          }
          platform::SharedStringBuffer titles(titleBytes);
          const auto moveTo = SharedString::constant(kMoveToAction);
          itemsMenu.reserveItems(itemsMenu.items().size() + destinations.size());
          for (std::size_t i = 0; i < destinations.size(); ++i) {
            itemsMenu
                .addItemWithTitle(titles.append(kMoveToTitlePrefix, destinations[i].name), moveTo,
                                  {})
                .setTag(static_cast<std::int64_t>(i));
          }
        });
  } else {
    NSMenuItem hint(SharedString::constant(kOpenHostAppHintTitle), std::nullopt, {});
    hint.setEnabled(false);
    itemsMenu.addItem(std::move(hint));
  }
  return makeTopLevelMenu(std::move(itemsMenu));
}

NSMenu makeTopLevelMenu(NSMenu itemsMenu) {
  NSMenu topLevel{{}};
  NSMenuItem entry(SharedString::constant(kMenuTitle), std::nullopt, {});
  entry.setSubmenu(std::move(itemsMenu));
  topLevel.addItem(std::move(entry));
  return topLevel;
}

}  // namespace quelm::extension
