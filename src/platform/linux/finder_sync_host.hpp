// What the extension host sets on the controller for the length of one request.
#pragma once

#include <optional>
#include <vector>

#include "platform/url.hpp"

namespace quelm::platform::linux_host {

// Makes `urls` the controller's selectedItemURLs until the next call.
void setSelectedItemURLs(std::optional<std::vector<URL>> urls);

}  // namespace quelm::platform::linux_host
