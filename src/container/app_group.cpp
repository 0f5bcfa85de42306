#include "container/app_group.hpp"

#include "platform/bundle.hpp"
#include "platform/file_manager.hpp"

namespace quelm::container {

std::string_view appGroupIdentifier() {
  const platform::PropertyListValue* value =
      platform::mainBundleObjectForInfoDictionaryKey(kAppGroupInfoKey);
  if (value != nullptr && value->text() != nullptr) return *value->text();
  return defaultAppGroupIdentifier;
}

std::optional<platform::URL> containerItemURL(std::string_view name) {
  const auto container =
      platform::containerURLForSecurityApplicationGroupIdentifier(appGroupIdentifier());
  if (!container) return std::nullopt;
  return container->appending(name, platform::DirectoryHint::inferFromPath);
}

}  // namespace quelm::container
