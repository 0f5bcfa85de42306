// Where the Linux stand-in keeps shared containers, for the container lookup and for the
// host application's stand-in, which is no bundle and is granted nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/property_list.hpp"
#include "platform/url.hpp"

namespace quelm::platform::linux_host {

// True when `groupIdentifier` names exactly one directory inside group-containers/ (not
// empty, not "." or "..", no "/" and no NUL), so that no identifier reaches outside it.
bool isUsableAsDirectoryName(std::string_view groupIdentifier);

// Whether `entitlements`, a signature's entitlements dictionary, grant the application
// group `groupIdentifier`: the container lookup asks it of the main bundle's, the tools of
// the bundle of the extension that they start.
bool entitlementsGrantGroup(const PropertyListValue& entitlements,
                            std::string_view groupIdentifier);

// $XDG_DATA_HOME/group-containers/<group>/ ($HOME/.local/share when XDG_DATA_HOME is
// unset, empty or not absolute), whether or not any signature grants the group. Absent
// when the identifier is not usable as a directory name or neither base is absolute.
// Creates nothing.
std::optional<URL> groupContainerDirectory(std::string_view groupIdentifier);

// The containers of the groups that the main bundle's signature grants, of those that can
// name one, in the order of the entitlement.
std::vector<URL> grantedGroupContainerDirectories();

}  // namespace quelm::platform::linux_host
