// The bundle that holds the running executable, as the Linux stand-in finds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/property_list.hpp"

namespace quelm::platform::linux_host {

struct MainBundle {
  std::string directory;           // the ".appex" directory; empty when there is none
  PropertyListValue info;          // the Info dictionary; empty when there is none
  PropertyListValue entitlements;  // what the signature grants; empty when nothing
};

// The bundle directory of the executable at `executable`, or empty when it does not stand
// in <name>.appex/Contents/MacOS/.
std::string bundleDirectoryOf(std::string_view executable);

// The dictionary at the top of the property list file at `path` (such as a bundle's
// Contents/Info.plist); absent when the file cannot be read, holds no property list, or
// holds something other than a dictionary at its top.
std::optional<PropertyListValue> readPropertyListDictionary(const std::string& path);

// The ".appex" directory whose Contents/MacOS/ holds the executable's real path
// (/proc/self/exe, symbolic links resolved), loaded on first use and kept for the life of
// the process. An executable outside a bundle has an empty Info dictionary and no
// entitlements.
const MainBundle& mainBundle();

}  // namespace quelm::platform::linux_host
