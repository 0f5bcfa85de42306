// The actions of the menu's items: hand the Finder's selection over to the host
// application.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "extension/quelm_finder_extension.hpp"
#include "platform/log.hpp"

namespace quelm::extension {

void QuelmFinderExtension::sortWithRules(const platform::NSMenuItem&) {
  handOffSelection(std::nullopt);
}

namespace {

// Whether `destination`'s item is titled `title`: "Move to " followed by its name.
bool givesTitle(const container::SharedDestination& destination, std::string_view title) {
  return title.size() == kMoveToTitlePrefix.size() + destination.name.size() &&
         title.starts_with(kMoveToTitlePrefix) &&
         title.substr(kMoveToTitlePrefix.size()) == destination.name;
}

// A move that resolves to no destination hands nothing off. It leaves one line in the log,
// as a request that is not written does, so that a menu item that "did nothing" can be
// explained; the line names neither the selected paths nor the destination's title.
void logNoDestination(const std::string& why, std::size_t listed) {
  platform::logError("hand-off request not written: " + why + " (the list holds " +
                     std::to_string(listed) + ")");
}

}  // namespace

void QuelmFinderExtension::moveTo(const platform::NSMenuItem& sender) {
  // A fresh read: the list may have changed since the menu was shown, and the tag is
  // resolved against the list as it is now.
  const auto destinations = container::loadDestinations();
  const std::int64_t tag = sender.tag();
  const bool tagInRange = tag >= 0 && tag < static_cast<std::int64_t>(destinations.size());
  const container::SharedDestination* atTag =
      tagInRange ? &destinations[static_cast<size_t>(tag)] : nullptr;
  // Every item with an action has a title: an empty one is a sender that came without it.
  if (sender.title().empty() || (atTag != nullptr && givesTitle(*atTag, sender.title()))) {
    if (atTag != nullptr) {
      handOffSelection(atTag->id);
    } else {
      logNoDestination("no destination stands at the item's tag " + std::to_string(tag),
                       destinations.size());
    }
    return;
  }
  // The list was reordered or replaced while the menu was open, and the tag now names
  // another destination or none: the item stands for the one record that still gives its
  // title. When none or several do, the user's choice cannot be told, and nothing happens.
  const container::SharedDestination* titled = nullptr;
  std::size_t titles = 0;
  for (const container::SharedDestination& destination : destinations) {
    if (!givesTitle(destination, sender.title())) continue;
    if (titled == nullptr) titled = &destination;
    ++titles;
  }
  if (titles == 1) {
    handOffSelection(titled->id);
  } else {
    logNoDestination(
        (titles == 0 ? std::string("no destination") : std::to_string(titles) + " destinations") +
            " of the list give" + (titles == 0 ? "s" : "") + " the item's title",
        destinations.size());
  }
}

bool QuelmFinderExtension::performAction(std::string_view selector,
                                         const platform::NSMenuItem& sender) {
  if (selector == kSortWithRulesAction) {
    sortWithRules(sender);
  } else if (selector == kMoveToAction) {
    moveTo(sender);
  } else {
    return false;
  }
  return true;
}

void handOffSelection(const std::optional<std::string>& destinationID) {
  const auto selection = platform::FIFinderSyncController::defaultController().selectedItemURLs();
  if (!selection || selection->empty()) return;

  std::vector<std::string> paths;
  paths.reserve(selection->size());
  for (const platform::URL& url : *selection) paths.push_back(url.path(false));

  const bool written = container::writeHandoffRequest(std::move(paths), destinationID);
  // Posted whatever the write did: the host looks in the directory either way.
  if (const std::optional<std::string> why = container::postHandoffNotification()) {
    // One line, which says what the lost notification means for the request.
    platform::logError("notification " + std::string(container::kHandoffNotificationName) +
                       " not posted: " + *why +
                       (written ? "; the request was written all the same, and the host takes "
                                  "it up when it next looks in Handoff"
                                : "; no request was written either"));
  }
}

}  // namespace quelm::extension
