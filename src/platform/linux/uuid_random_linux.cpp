// UUID() on Linux: fresh random UUIDs from the kernel's random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/posix.hpp"
#include "platform/uuid.hpp"

namespace quelm::platform {
UUID UUID::random() {
  std::array<std::uint8_t, 16> bytes;
  // Without a random source, a UUID that is not random would let two requests collide:
  // that is no state to carry on in.
  if (!linux_host::fillRandom(bytes.data(), bytes.size())) std::abort();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant of RFC 4122
  return UUID(bytes);
}

}  // namespace quelm::platform
