// Fresh UUIDs, through NSUUID.

#import <Foundation/Foundation.h>

#include <array>
#include <cstdint>

#include "platform/uuid.hpp"

namespace quelm::platform {

UUID UUID::random() {
  // A new NSUUID is a random, version-4 UUID.
  std::array<std::uint8_t, 16> bytes{};
  [[NSUUID UUID] getUUIDBytes:bytes.data()];
  return UUID(bytes);
}

}  // namespace quelm::platform
