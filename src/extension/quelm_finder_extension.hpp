// The extension object that the Finder creates, and its contextual menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app_kit.hpp"
#include "platform/finder_sync.hpp"

namespace quelm::extension {

// Menu texts, fixed and not translated.
inline constexpr std::string_view kMenuTitle = "Quelm";
inline constexpr std::string_view kSortWithRulesTitle = "Sort with Rules";
inline constexpr std::string_view kMoveToTitlePrefix = "Move to ";
inline constexpr std::string_view kOpenHostAppHintTitle = "Open Quelm to Use This Menu";

// Action messages of the menu items.
inline constexpr std::string_view kSortWithRulesAction = "sortWithRules:";
inline constexpr std::string_view kMoveToAction = "moveTo:";

// The principal class. It has no fields: every answer is computed from the shared
// container at the time of the call, so any number of instances behave alike.
class QuelmFinderExtension final : public platform::FIFinderSync {
 public:
  // init: registers the root directory as the one monitored directory.
  QuelmFinderExtension();

  // menuForMenuKind: the "Quelm" entry for the contextual menu of selected items, absent
  // for every other kind.
  std::optional<platform::NSMenu> menuForMenuKind(platform::FIMenuKind menuKind) override;

  // sortWithRules: and moveTo:, the actions of the menu's items. moveTo: goes by the
  // sender's tag, and by its title unless that is empty (a sender without a title).
  void sortWithRules(const platform::NSMenuItem& sender);
  void moveTo(const platform::NSMenuItem& sender);

  bool performAction(std::string_view selector, const platform::NSMenuItem& sender) override;
};

// Hands the Finder's current selection to the host application: writes a request for the
// selected paths with `destinationID` (absent for sorting), then posts the hand-off
// notification. Does nothing when nothing is selected.
void handOffSelection(const std::optional<std::string>& destinationID);

}  // namespace quelm::extension
