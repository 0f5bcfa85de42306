// The actions of the menu's items: hand the Finder's selection over to the host
// application.

#include <string>
#include <vector>

#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "extension/quelm_finder_extension.hpp"

namespace quelm::extension {

void QuelmFinderExtension::sortWithRules(const platform::NSMenuItem&) {
  handOffSelection(std::nullopt);
}

void QuelmFinderExtension::moveTo(const platform::NSMenuItem& sender) {
  // A fresh read: the list may have changed since the menu was shown, and the tag is
  // resolved against the list as it is now.
  const auto destinations = container::loadDestinations();
  const std::int64_t tag = sender.tag();
  if (tag < 0 || tag >= static_cast<std::int64_t>(destinations.size())) return;
  handOffSelection(destinations[static_cast<size_t>(tag)].id);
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

  container::writeHandoffRequest(paths, destinationID);
  // Posted whatever the write did: the host looks in the directory either way. The paths
  // are freed after the post, so that the host hears of the request as soon as it can.
  container::postHandoffNotification();
}

}  // namespace quelm::extension
