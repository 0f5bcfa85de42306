#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_manager.hpp"
#include "platform/linux/group_container.hpp"
#include "platform/linux/main_bundle.hpp"
#include "platform/linux/sandbox.hpp"
#include "platform/log.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"

namespace quelm::platform {
namespace {

constexpr std::string_view kApplicationGroupsEntitlement = "com.apple.security.application-groups";

// The array of groups that `entitlements` grant; null when there is none.
const PropertyListArray* grantedGroups(const PropertyListValue& entitlements) {
  const auto* groups = entitlements.member(kApplicationGroupsEntitlement);
  return groups != nullptr ? groups->array() : nullptr;
}

// $XDG_DATA_HOME, or $HOME/.local/share when it is unset, empty or not absolute, as a
// base and a part that follows it; absent when neither gives an absolute path.
struct DataHome {
  std::string_view base;
  std::string_view rest;
};
std::optional<DataHome> dataHome() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return DataHome{xdg, {}};
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return DataHome{home, "/.local/share"};
  return std::nullopt;
}

bool isGranted(std::string_view groupIdentifier) {
  const PropertyListArray* groups = grantedGroups(linux_host::mainBundle().entitlements);
  if (groups == nullptr) return false;
  for (const auto& group : *groups) {
    if (group.text() != nullptr && *group.text() == groupIdentifier) return true;
  }
  return false;
}

}  // namespace

std::string linux_host::whyNotUsable(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::string(name) + " is not set";
  if (*value == '\0') return std::string(name) + " is empty";
  if (*value != '/') return std::string(name) + " \"" + value + "\" is not an absolute path";
  return {};
}

std::string linux_host::whyNoDataDirectory() {
  return whyNotUsable("XDG_DATA_HOME") + ", and " + whyNotUsable("HOME") +
         ": there is no data directory";
}

bool linux_host::isUsableAsDirectoryName(std::string_view groupIdentifier) {
  return !groupIdentifier.empty() && groupIdentifier != "." && groupIdentifier != ".." &&
         groupIdentifier.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The one place on Linux that decides whether there is a container; it says why not at
// debug level.
std::optional<URL> containerURLForSecurityApplicationGroupIdentifier(
    std::string_view groupIdentifier) {
  const auto sayNone = [groupIdentifier](std::string why) {
    logDebug([&] {
      return "no shared container for the group " + quotedForTerminal(groupIdentifier) + ": " + why;
    });
  };
  if (!isGranted(groupIdentifier)) {
    sayNone("the extension's signature does not grant it");
    return std::nullopt;
  }
  std::optional<URL> container = linux_host::groupContainerDirectory(groupIdentifier);
  if (!container) {
    sayNone(linux_host::isUsableAsDirectoryName(groupIdentifier) ? linux_host::whyNoDataDirectory()
                                                                 : "it cannot name a directory");
    return std::nullopt;
  }
  linux_host::sayIfContainerRemoved(posix::withoutTrailingSlashes(container->path(false)));
  return container;
}

std::vector<URL> linux_host::grantedGroupContainerDirectories() {
  std::vector<URL> containers;
  const PropertyListArray* groups = grantedGroups(mainBundle().entitlements);
  if (groups == nullptr) return containers;
  for (const auto& group : *groups) {
    if (group.text() == nullptr) continue;
    if (std::optional<URL> container = groupContainerDirectory(*group.text())) {
      containers.push_back(std::move(*container));
    }
  }
  return containers;
}

std::optional<URL> linux_host::groupContainerDirectory(std::string_view groupIdentifier) {
  if (!isUsableAsDirectoryName(groupIdentifier)) return std::nullopt;
  const std::optional<DataHome> home = dataHome();
  if (!home) return std::nullopt;
  // <base>/group-containers/<group>/, made in one text: the base as it is, with one "/"
  // added only when it does not end with one.
  constexpr std::string_view kGroupContainers = "group-containers/";
  std::string path;
  path.reserve(home->base.size() + home->rest.size() + 1 + kGroupContainers.size() +
               groupIdentifier.size() + 1);
  path += home->base;
  path += home->rest;
  if (path.back() != '/') path += '/';
  path += kGroupContainers;
  path += groupIdentifier;
  path += '/';
  return URL::fileURL(path, DirectoryHint::isDirectory);
}

}  // namespace quelm::platform
