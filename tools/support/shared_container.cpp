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
  using platform::linux_host::whyNotUsable;
  const std::string why = whyNotUsable("XDG_DATA_HOME");
  if (why.empty() || getenv("XDG_DATA_HOME") == nullptr) return std::nullopt;
  const std::string home = whyNotUsable("HOME");
  if (!home.empty()) return why + ", and " + home + ": there is no data directory";
  return why + ", so it is ignored; using " + getenv("HOME") + "/.local/share instead";
}

}  // namespace quelm::tools
