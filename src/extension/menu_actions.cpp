#include "extension/quelm_finder_extension.hpp"

namespace quelm::extension {

void QuelmFinderExtension::sortWithRules(const platform::NSMenuItem&) {}

void QuelmFinderExtension::moveTo(const platform::NSMenuItem&) {}

bool QuelmFinderExtension::performAction(std::string_view, const platform::NSMenuItem&) {
  // The hand-off actions are not wired yet.
  return false;
}

}  // namespace quelm::extension
