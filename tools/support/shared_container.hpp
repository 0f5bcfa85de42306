// Where the tools find the shared container: the group that a bundle names, and what the
// environment does to the container's place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace quelm::tools {

// The extension's bundle, as the tools look for it beside themselves.
inline constexpr std::string_view kBundleName = "QuelmFinderSync.appex";

// The group when no bundle is there to name one: the one that the build gives the extension.
inline constexpr std::string_view kFallbackAppGroup = QUELM_APP_GROUP;

// The group that the extension in the bundle directory `bundle` uses: its Info
// dictionary's QuelmAppGroup text, or the extension's own default when the key holds no
// text. kFallbackAppGroup when `bundle` holds no readable Info.plist.
std::string appGroupOfBundle(const std::filesystem::path& bundle);

// The shared container as the extension in the bundle directory `bundle` finds it, by the
// lookups that it makes itself.
struct ExtensionContainer {
  std::string group;     // as appGroupOfBundle gives it
  bool granted = false;  // the bundle's signature lists the group
  // Absent when the group names no directory or there is no data directory.
  std::optional<platform::URL> directory;
};
ExtensionContainer containerOfBundle(const std::filesystem::path& bundle);

// Why there is no data directory for shared containers, in words that say of XDG_DATA_HOME
// and of HOME whether each is unset, empty or not an absolute path.
std::string whyNoDataDirectory();

// One line saying that XDG_DATA_HOME is set but ignored (empty, or not an absolute path, as
// the XDG base directory rules say), naming the directory used instead; absent when it is
// unset or used.
std::optional<std::string> ignoredDataHomeWarning();

}  // namespace quelm::tools
