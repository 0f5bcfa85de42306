#include "support/shared_container.hpp"

#include <stdlib.h>

#include "container/app_group.hpp"
#include "platform/linux/main_bundle.hpp"

namespace quelm::tools {

std::string appGroupOfBundle(const std::filesystem::path& bundle) {
  const std::optional<platform::PropertyListValue> info =
      platform::linux_host::readPropertyListDictionary(
          (bundle / "Contents" / "Info.plist").string());
  if (!info) return std::string(kFallbackAppGroup);
  const auto* value = info->member(container::kAppGroupInfoKey);
  if (value != nullptr && value->text() != nullptr) return *value->text();
  return std::string(container::defaultAppGroupIdentifier);
}

std::optional<std::string> ignoredDataHomeWarning() {
  const char* dataHome = getenv("XDG_DATA_HOME");
  if (dataHome == nullptr || *dataHome == '/') return std::nullopt;
  const std::string why =
      *dataHome == '\0' ? std::string("XDG_DATA_HOME is empty")
                        : "XDG_DATA_HOME \"" + std::string(dataHome) + "\" is not an absolute path";
  const char* home = getenv("HOME");
  if (home == nullptr || *home != '/') {
    return why + ", and HOME is not an absolute path either: there is no data directory";
  }
  return why + ", so it is ignored; using " + std::string(home) + "/.local/share instead";
}

}  // namespace quelm::tools
