#include "platform/property_list.hpp"

#include <cstddef>
#include <string_view>

namespace quelm::platform {

const PropertyListValue* PropertyListValue::member(std::string_view key) const {
  const auto* entries = dictionary();
  if (entries == nullptr) return nullptr;
  for (std::size_t i = 0; i < entries->keys.size(); ++i) {
    if (entries->keys[i] == key) return &entries->values[i];
  }
  return nullptr;
}

}  // namespace quelm::platform
