// The extension's own bundle (NSBundle mainBundle).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelm::platform {

// objectForInfoDictionaryKey: of the main bundle, for a text value: the text, or absent
// when the key is missing or holds a value of another type.
std::optional<std::string> mainBundleInfoString(std::string_view key);

}  // namespace quelm::platform
