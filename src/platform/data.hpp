// Bytes held as NSData holds them: any bytes, in a std::string.
#pragma once

#include <cstddef>
#include <string>

namespace quelm::platform {

using Data = std::string;

// The room that dataWithContentsOfURL leaves past the end of the bytes it reads: the JSON
// reader then parses them where they are, without a copy.
inline constexpr std::size_t kDataPadding = 64;

}  // namespace quelm::platform
