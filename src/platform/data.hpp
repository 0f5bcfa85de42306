// Bytes held as NSData holds them: any bytes, in a std::string.
#pragma once

#include <string>

namespace quelm::platform {

using Data = std::string;

}  // namespace quelm::platform
