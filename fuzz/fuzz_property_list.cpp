// Property lists of the Info dictionary and the entitlements, in XML or binary form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/property_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = quelm::platform::parsePropertyList(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) (void)value->member("QuelmAppGroup");
  return 0;
}
