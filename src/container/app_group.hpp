// The application group and the entries of its shared container.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace quelm::container {

// The Info dictionary key that names the application group.
inline constexpr std::string_view kAppGroupInfoKey = "QuelmAppGroup";
// The group identifier when the Info dictionary gives no text.
inline constexpr std::string_view defaultAppGroupIdentifier = "com.mirnovask.quelm";

// Entries of the shared container.
inline constexpr std::string_view kHeartbeatEntry = "heartbeat";
inline constexpr std::string_view kDestinationsEntry = "destinations.json";
inline constexpr std::string_view kHandoffEntry = "Handoff";

// The group identifier: the Info value of QuelmAppGroup when it is text, unchanged (even
// empty); otherwise defaultAppGroupIdentifier. The text lives as long as the process: the
// Info dictionary is read once.
std::string_view appGroupIdentifier();

// The file URL of the entry `name` directly inside the shared container, or absent when
// the platform gives no container. Touches nothing on disk.
std::optional<platform::URL> containerItemURL(std::string_view name);

}  // namespace quelm::container
