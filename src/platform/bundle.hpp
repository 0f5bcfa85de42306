// The extension's own bundle (NSBundle mainBundle).
#pragma once

#include <string_view>

#include "platform/property_list.hpp"

namespace quelm::platform {

// objectForInfoDictionaryKey: of the main bundle: the value of `key` in the Info
// dictionary, or null when the key is missing. The bundle is loaded once per process,
// as the platform's own bundle object is; the pointer lives as long as the process.
const PropertyListValue* mainBundleObjectForInfoDictionaryKey(std::string_view key);

}  // namespace quelm::platform
