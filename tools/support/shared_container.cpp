#include "support/shared_container.hpp"

#include <stdlib.h>

#include "container/app_group.hpp"
#include "platform/linux/group_container.hpp"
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

namespace {

// What stops the variable `name` from giving the data directory: "X is not set", "X is
// empty" or "X \"v\" is not an absolute path"; empty when it gives one.
std::string whyNotUsable(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::string(name) + " is not set";
  if (*value == '\0') return std::string(name) + " is empty";
  if (*value != '/') return std::string(name) + " \"" + value + "\" is not an absolute path";
  return {};
}

}  // namespace

ExtensionContainer containerOfBundle(const std::filesystem::path& bundle) {
  ExtensionContainer found;
  found.group = appGroupOfBundle(bundle);
  const std::optional<platform::PropertyListValue> entitlements =
      platform::linux_host::readPropertyListDictionary(
          (bundle / "Contents" / "Resources" / "Entitlements.plist").string());
  found.granted =
      entitlements && platform::linux_host::entitlementsGrantGroup(*entitlements, found.group);
  found.directory = platform::linux_host::groupContainerDirectory(found.group);
  return found;
}

std::string whyNoDataDirectory() {
  return whyNotUsable("XDG_DATA_HOME") + ", and " + whyNotUsable("HOME") +
         ": there is no data directory";
}

std::optional<std::string> ignoredDataHomeWarning() {
  const std::string why = whyNotUsable("XDG_DATA_HOME");
  if (why.empty() || getenv("XDG_DATA_HOME") == nullptr) return std::nullopt;
  const std::string home = whyNotUsable("HOME");
  if (!home.empty()) return why + ", and " + home + ": there is no data directory";
  return why + ", so it is ignored; using " + getenv("HOME") + "/.local/share instead";
}

}  // namespace quelm::tools
