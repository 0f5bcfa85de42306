// Where the tools find the shared container: the group that a bundle names, and what the
// environment does to the container's place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/group_container.hpp"

namespace quelm::tools {

// The extension's bundle, as the tools look for it beside themselves.
inline constexpr std::string_view kBundleName = "QuelmFinderSync.appex";

// The group when no bundle is there to name one: the one that the build gives the extension.
inline constexpr std::string_view kFallbackAppGroup = QUELM_APP_GROUP;

// The group that the extension in the bundle directory `bundle` uses: its Info
// dictionary's QuelmAppGroup text, or the extension's own default when the key holds no
// text. kFallbackAppGroup when `bundle` holds no readable Info.plist.
std::string appGroupOfBundle(const std::filesystem::path& bundle);

// Why there is no data directory for shared containers, as the container lookup says it.
using platform::linux_host::whyNoDataDirectory;

// One line saying that XDG_DATA_HOME is set but ignored (empty, or not an absolute path, as
// the XDG base directory rules say), naming the directory used instead; absent when it is
// unset or used.
std::optional<std::string> ignoredDataHomeWarning();

}  // namespace quelm::tools
