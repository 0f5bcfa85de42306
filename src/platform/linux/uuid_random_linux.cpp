// UUID() on Linux: fresh random UUIDs from libuuid, which draws on the kernel's random source.

#include <uuid/uuid.h>

#include <array>
#include <cstdint>

#include "platform/uuid.hpp"

namespace quelm::platform {

UUID UUID::random() {
  std::array<std::uint8_t, 16> bytes;
  uuid_generate_random(bytes.data());
  return UUID(bytes);
}

}  // namespace quelm::platform
