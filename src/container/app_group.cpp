#include "container/app_group.hpp"

#include "platform/bundle.hpp"
#include "platform/file_manager.hpp"

namespace quelm::container {

std::string_view appGroupIdentifier() {
  static const std::string identifier = platform::mainBundleInfoString(kAppGroupInfoKey)
                                            .value_or(std::string(defaultAppGroupIdentifier));
  return identifier;
}

std::optional<platform::URL> containerItemURL(std::string_view name) {
  const auto container =
      platform::containerURLForSecurityApplicationGroupIdentifier(appGroupIdentifier());
  if (!container) return std::nullopt;
  return container->appending(name, platform::DirectoryHint::inferFromPath);
}

}  // namespace quelm::container
