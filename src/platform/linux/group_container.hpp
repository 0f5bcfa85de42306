// Where the Linux stand-in keeps shared containers, for the container lookup and for the
// host application's stand-in, which is no bundle and is granted nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace quelm::platform::linux_host {

// True when `groupIdentifier` names exactly one directory inside group-containers/ (not
// empty, not "." or "..", no "/" and no NUL), so that no identifier reaches outside it.
bool isUsableAsDirectoryName(std::string_view groupIdentifier);

// What keeps the environment variable `name` (XDG_DATA_HOME or HOME) from giving the data
// directory: "X is not set", "X is empty" or "X \"v\" is not an absolute path"; empty when it
// gives one.
std::string whyNotUsable(const char* name);

// Why there is no data directory for shared containers, saying of XDG_DATA_HOME and of HOME
// whether each is unset, empty or not an absolute path.
std::string whyNoDataDirectory();

// $XDG_DATA_HOME/group-containers/<group>/ ($HOME/.local/share when XDG_DATA_HOME is
// unset, empty or not absolute), whether or not any signature grants the group. Absent
// when the identifier is not usable as a directory name or neither base is absolute.
// Creates nothing.
std::optional<URL> groupContainerDirectory(std::string_view groupIdentifier);

// The containers of the groups that the main bundle's signature grants, of those that can
// name one, in the order of the entitlement.
std::vector<URL> grantedGroupContainerDirectories();

}  // namespace quelm::platform::linux_host
