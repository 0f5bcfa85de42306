#include "platform/finder_sync.hpp"

namespace quelm::platform {

std::optional<NSMenu> FIFinderSync::menuForMenuKind(FIMenuKind) { return std::nullopt; }

bool FIFinderSync::performAction(std::string_view, const NSMenuItem&) { return false; }

}  // namespace quelm::platform
